// What the invoice benchmarks share.

#pragma once

// What the invoice benchmarks share: a scratch working folder, a sheet of invoices for two
// represented taxpayers, and the service's answer carrying a CAE.

#include "tests/support/invoice_sheet.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

// The invoicing service's answer for an invoice issued as `number`.
inline std::string issued_answer(int number) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {"CbteDesde": )" +
           std::to_string(number) + R"(, "CAE": "74123456789012"}}}}}}}})";
}

// Writes a pipe CSV of `invoices` one-item invoices with IDs 1..n, alternating between two
// represented taxpayers.
inline void write_invoice_sheet(const std::filesystem::path& path, int invoices) {
    std::vector<invoice_sheet::Row> rows;
    for (int i = 0; i < invoices; ++i) {
        rows.push_back(
            invoice_sheet::row({{"ID", std::to_string(i + 1)},
                                {"CUIT Representado", i % 2 ? "20111111112" : "27222222223"}}));
    }
    std::ofstream(path) << invoice_sheet::pipe_csv(rows);
}

// A fresh folder under the temporary directory, made the working directory for the object's
// life; the previous working directory comes back and the folder is removed at the end. The
// user's data folder (XDG_DATA_HOME, where the user's emission journal lives) is a folder
// inside it for the same life, so a bench never writes the real user's journal.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name)
        : previous_(std::filesystem::current_path()),
          work_(std::filesystem::temp_directory_path() / name) {
        std::filesystem::remove_all(work_);
        std::filesystem::create_directories(work_ / ".datos-usuario");
        if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr) {
            previous_data_home_ = data;
        }
        ::setenv("XDG_DATA_HOME", (work_ / ".datos-usuario").c_str(), 1);
        std::filesystem::current_path(work_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (previous_data_home_) {
            ::setenv("XDG_DATA_HOME", previous_data_home_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(work_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

private:
    std::filesystem::path previous_;
    std::filesystem::path work_;
    std::optional<std::string> previous_data_home_;
};

} // namespace bench_support
