// quenfa-cli convertir: a workbook converted into the pipe CSV.

#include "actions/startup.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "common/fs.h"
#include "common/removal_on_signal.h"
#include "common/settings.h"
#include "common/working_folder.h"
#include "sheet/sheet.h"

#include <exception>
#include <iostream>

namespace cli {

const char* convertir_help() {
    return "Uso: quenfa-cli convertir LIBRO.xlsx [SALIDA]\n"
           "\n"
           "Convierte la primera hoja de LIBRO.xlsx (columnas EXCEL_COLUMN_START a\n"
           "EXCEL_COLUMN_END de .env, por defecto AL a BS) al CSV separado por \"|\" que usa\n"
           "la facturación, en SALIDA o en temp_from_excel.csv, y escribe su nombre.\n"
           "\n"
           "Opciones:\n"
           "  -h, --help       muestra esta ayuda\n"
           "\n"
           "Salida: 0 si se convirtió, 1 si falló, 2 si el uso es incorrecto.\n";
}

// quenfa-cli convertir LIBRO.xlsx [SALIDA]: writes the pipe CSV that "Generar Facturas" would
// hand to the invoice run ("temp_from_excel.csv" unless SALIDA is given). The settings are
// read as the window reads them at start (`.env` made from `.env.example` when missing, then
// loaded with override), so the column range is the one the program would use.
int run_convertir(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2 || args[0].empty() ||
        (args.size() == 2 && args[1].empty())) {
        std::cerr << "Uso: quenfa-cli convertir LIBRO.xlsx [SALIDA]\n";
        return 2;
    }
    try {
        actions::load_settings_at_start();
        // The converter's temporary beside the output holds the whole sheet: Ctrl-C removes it.
        const std::string target =
            args.size() == 2 ? args[1] : common::working_folder::kConvertedCsv;
        common::RemoveOnSignal on_signal(target + common::fs::atomic_temp_suffix());
        std::string out;
        if (args.size() == 2) {
            sheet::excel_to_csv_file(args[0], args[1], sheet::conversion_column_range());
            out = args[1];
        } else {
            out = sheet::excel_to_csv_format(args[0]);
        }
        std::cout << out << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}

} // namespace cli
