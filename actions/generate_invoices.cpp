#include "actions/generate_invoices.h"

#include "actions/startup.h"
#include "common/fs.h"
#include "facturador/invoicing_client.h"
#include "sheet/sheet.h"

#include <filesystem>
#include <memory>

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
            // A name of this run's own: another window's conversion cannot replace it.
            input = common::fs::create_unique_file("temp_from_excel-", ".csv");
            temporary.adopt(input);
            sheet::excel_to_csv_file(state.excel_path(), input);
        } catch (const std::exception& e) {
            dialogs.notice(NoticeKind::Error, "Error",
                           std::string("Error al procesar Excel: ") + e.what());
            return;
        }
    } else if (!state.csv_path().empty()) {
        input = state.csv_path();
    } else {
        dialogs.notice(NoticeKind::Error, "Error", "Por favor, seleccione un archivo CSV o Excel.");
        return;
    }

    if (state.token() == kTokenPlaceholder || state.sign() == kSignPlaceholder) {
        dialogs.notice(NoticeKind::Error, "Error",
                       "No hay Token y Sign válidos. Use \"Refrescar Token y Sign\" o \"Cargar "
                       "Token y Sign desde JSON\".");
        return;
    }

    if (!dialogs.question("Confirmación", "¿Está seguro de que desea generar las facturas?")) {
        return;
    }

    std::unique_ptr<common::fs::FileLock> lock;
    try {
        lock = common::fs::FileLock::try_acquire(kRunLockFile);
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return;
    }
    if (!lock) {
        dialogs.notice(NoticeKind::Error, "Error", "Ya hay una emisión en curso en esta carpeta.");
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
        facturador::Credentials credentials{
            state.mail(),  state.api_key(), state.cuit_representante(),
            state.token(), state.sign(),    state.testing()};
        bool some_failed = facturador::procesar_csv_facturas(input, credentials, sender);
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
