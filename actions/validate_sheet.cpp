// The sheet check with the folder's journal and settings, declared in actions/validate_sheet.h.

#include "actions/validate_sheet.h"

#include "common/error.h"
#include "common/settings.h"
#include "facturador/journal/journal.h"

#include <time.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace actions {

namespace {

std::chrono::year_month_day local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                       std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                       std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

// Runs `check` with the options of the current folder; the journal stays open until it
// returns.
template <typename Check>
facturador::Validation with_folder_options(facturador::SheetSource source,
                                           std::optional<bool> testing, Check check) {
    facturador::ValidationOptions options;
    options.source = source;
    options.today = local_today();
    // Invoices the journal already holds (the user's, the folder's or the firm's, as a run
    // would consult it) are worth a warning, in the environment a run would use. A journal
    // that cannot be read does not keep the sheet from being checked: the check says so.
    std::unique_ptr<facturador::Journal> journal;
    std::string unavailable;
    try {
        journal = facturador::open_journal(facturador::configured_journal_place(),
                                           facturador::JournalUse::Read);
    } catch (const common::Error& e) {
        unavailable = e.what();
    }
    options.journal = journal.get();
    options.testing = testing.value_or(common::settings::testing());
    facturador::Validation validation = check(options);
    if (!unavailable.empty()) {
        validation.journal_unavailable = std::move(unavailable);
    }
    return validation;
}

} // namespace

facturador::Validation validate_sheet_file(const std::filesystem::path& path) {
    return with_folder_options(facturador::SheetSource::PipeCsv, std::nullopt,
                               [&](const facturador::ValidationOptions& options) {
                                   return facturador::validate_invoice_file(path, options);
                               });
}

facturador::Validation validate_sheet_text(std::string&& bytes) {
    return with_folder_options(facturador::SheetSource::PipeCsv, std::nullopt,
                               [&](const facturador::ValidationOptions& options) {
                                   return facturador::validate_invoice_text(std::move(bytes),
                                                                            options);
                               });
}

facturador::Validation validate_sheet_file(const std::filesystem::path& path,
                                           facturador::SheetSource source, bool testing) {
    return with_folder_options(source, testing, [&](const facturador::ValidationOptions& options) {
        return facturador::validate_invoice_file(path, options);
    });
}

std::string journal_unavailable_text(const facturador::Validation& validation) {
    if (validation.journal_unavailable.empty()) {
        return {};
    }
    std::string why = validation.journal_unavailable;
    if (!why.empty() && why.back() != '.') {
        why += '.';
    }
    return why + " La planilla se revisó sin consultar el registro: no se señalan las facturas "
                 "que ya fueron emitidas o que quedaron sin respuesta.";
}

facturador::Validation validate_workbook_table(const sheet::SheetTable& table) {
    return with_folder_options(facturador::SheetSource::ConvertedWorkbook, std::nullopt,
                               [&](const facturador::ValidationOptions& options) {
                                   return facturador::validate_invoice_text(
                                       sheet::to_pipe_csv(table), options);
                               });
}

} // namespace actions
