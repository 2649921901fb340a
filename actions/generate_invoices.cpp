#include "actions/generate_invoices.h"

#include "common/fs.h"
#include "facturador/invoicing_client.h"
#include "sheet/sheet.h"

#include <filesystem>

namespace actions {
namespace {

// Removes the temporary conversion when the action made one.
class TemporaryCsv {
public:
    ~TemporaryCsv() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    void adopt(std::string path) { path_ = std::move(path); }

private:
    std::string path_;
};

} // namespace

void generate_invoices(MainWindowState& state, Dialogs& dialogs) {
    TemporaryCsv temporary;
    std::string input;
    if (!state.excel_path().empty()) {
        try {
            input = sheet::excel_to_csv_format(state.excel_path());
        } catch (const std::exception& e) {
            dialogs.notice(NoticeKind::Error, "Error",
                           std::string("Error al procesar Excel: ") + e.what());
            return;
        }
        temporary.adopt(input);
    } else if (!state.csv_path().empty()) {
        input = state.csv_path();
    } else {
        dialogs.notice(NoticeKind::Error, "Error", "Por favor, seleccione un archivo CSV o Excel.");
        return;
    }

    if (!dialogs.question("Confirmación", "¿Está seguro de que desea generar las facturas?")) {
        return;
    }

    std::error_code ec;
    std::filesystem::remove(facturador::kErrorListFile, ec);
    if (ec) {
        dialogs.notice(NoticeKind::Error, "Error",
                       std::string("No se pudo borrar ") + facturador::kErrorListFile + ": " +
                           common::fs::error_text(ec.value()));
        return;
    }
    try {
        facturador::ServiceSender sender;
        bool some_failed = facturador::procesar_csv_facturas(
            input, state.mail(), state.api_key(), state.token(), state.sign(),
            state.cuit_representante(), state.testing(), sender);
        if (some_failed) {
            dialogs.notice(NoticeKind::Error, "Error",
                           "Error al generar algunas facturas. Revise error.txt.");
        } else {
            dialogs.notice(NoticeKind::Information, "Éxito", "Facturas generadas exitosamente.");
        }
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
    }
}

} // namespace actions
