// quenfa-cli pdfs: the PDF run from the console.

#include "actions/generate_pdfs.h"
#include "actions/startup.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "common/settings.h"

#include <exception>
#include <iostream>
#include <optional>

namespace cli {

const char* pdfs_help() {
    return "Uso: quenfa-cli pdfs [--logo RUTA] [--testing|--no-testing]\n"
           "\n"
           "Como \"Generar PDFs\": genera el PDF de cada resultado de resultado/<CUIT>/ en\n"
           "salida-PDF/<CUIT>/PDF/ con el servicio de PDF (PDF_API_URL), diez a la vez por\n"
           "carpeta. El informe se escribe en la salida estándar y los que fallaron en\n"
           "errores_generacion_pdf.txt. En el ambiente de pruebas todo eso está dentro de\n"
           "pruebas/ (pruebas/resultado/, pruebas/salida-PDF/...).\n"
           "\n"
           "Logo por representado: si existe logos/<CUIT>.png (o logos/<CUIT>.jpg) en la\n"
           "carpeta actual, es el logo de los PDF de ese CUIT representado; los demás llevan\n"
           "el logo de --logo, o si no el del ajuste LOGO.\n"
           "\n"
           "Opciones:\n"
           "  --logo RUTA      el logo de las facturas (sin esta opción, el ajuste LOGO)\n"
           "  --testing        los resultados del ambiente de pruebas\n"
           "  --no-testing     los resultados de producción (sin estas opciones, TESTING)\n"
           "  -h, --help       muestra esta ayuda\n"
           "\n"
           "En una terminal, una línea muestra el avance. Ctrl+C no entrega más archivos y\n"
           "espera los que están en curso; un segundo Ctrl+C sale ya.\n"
           "Salida: 0 si se generaron todos, 1 si alguno falló, se detuvo o hubo un error,\n"
           "2 si el uso es incorrecto.\n";
}

// `quenfa-cli pdfs [--logo PATH] [--testing|--no-testing]`: "Generar PDFs" in the working
// folder, for the environment of the option or else of TESTING. The report goes to
// standard output, the closing notice to standard error. Exit 0 when every result file was
// rendered, 1 after the warning or an error, 2 on bad usage.
int run_pdfs(const std::vector<std::string>& args) {
    std::optional<std::string> logo;
    std::optional<bool> testing;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--logo" && i + 1 < args.size() && !logo) {
            logo = args[++i];
        } else if (args[i] == "--testing" || args[i] == "--no-testing") {
            testing = args[i] == "--testing";
        } else {
            std::cerr << pdfs_help();
            return 2;
        }
    }
    ProgressLine line = ProgressLine::for_standard_error();
    ConsoleDialogs dialogs(false);
    dialogs.set_progress_line(&line);
    ConsoleState state;
    state.logo_ = logo.value_or("");
    pdf::ServiceSettings service;
    try {
        // The same settings start-up as the window's: `.env` made from the template when
        // missing, the PDF address captured, then `.env` loaded with override.
        service = actions::load_settings_at_start().pdf_service;
        state.testing_ = testing.value_or(common::settings::testing());
    } catch (const std::exception& e) {
        dialogs.notice(common::NoticeKind::Error, "Error", e.what());
        return 1;
    }
    // The report goes to standard output, which may be the progress line's terminal too.
    LineClearingStream report(std::cout, line);
    ConsoleRunHost host(line);
    return actions::generate_pdfs(state, dialogs, service, &report, &host) ? 0 : 1;
}

} // namespace cli
