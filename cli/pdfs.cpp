#include "cli/console.h"

#include "actions/generate_pdfs.h"
#include "actions/startup.h"
#include "common/settings.h"

#include <exception>
#include <iostream>
#include <optional>

namespace cli {

// `quenfa-cli pdfs [--logo PATH]`: "Generar PDFs" in the working folder. The report goes to
// standard output, the closing notice to standard error. Exit 0 when every result file was
// rendered, 1 after the warning or an error, 2 on bad usage.
int run_pdfs(const std::vector<std::string>& args) {
    std::optional<std::string> logo;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--logo" && i + 1 < args.size() && !logo) {
            logo = args[++i];
        } else {
            std::cerr << "Uso: quenfa-cli pdfs [--logo RUTA]\n"
                         "Genera el PDF de cada resultado de resultado/<CUIT>/ en "
                         "salida-PDF/<CUIT>/PDF/. Sin --logo se usa el ajuste LOGO.\n";
            return 2;
        }
    }
    ConsoleDialogs dialogs(false);
    ConsoleState state;
    state.logo_ = logo.value_or("");
    pdf::ServiceSettings service;
    try {
        // The same order as at the window's start: the PDF component captures its settings
        // before `.env` is loaded with override.
        actions::PdfStartupSettings captured = actions::load_pdf_component();
        service = pdf::capture_service_settings(captured.json_file_fallback_encoding,
                                                captured.pdf_api_url, captured.pdf_api_endpoint);
        common::settings::load_env_file(true);
    } catch (const std::exception& e) {
        dialogs.notice(common::NoticeKind::Error, "Error", e.what());
        return 1;
    }
    return actions::generate_pdfs(state, dialogs, service) ? 0 : 1;
}

} // namespace cli
