#include "actions/validate_sheet.h"

#include <time.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "common/settings.h"
#include "facturador/journal.h"
#include "facturador/journal_place.h"
#include "facturador/pg_journal.h"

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

// The journal a run would consult, to read: the folder's (nullptr when it has none) or the
// shared one.
std::unique_ptr<facturador::ClaimJournal> open_journal_to_read() {
    const facturador::JournalPlace place = facturador::configured_journal_place();
    if (place.kind == facturador::JournalPlace::Kind::Shared) {
        return facturador::PgJournal::open(place.conninfo);
    }
    return facturador::Journal::open_read_only(place.file);
}

// Runs `check` with the options of the current folder; the journal stays open until it
// returns.
template <typename Check>
facturador::Validation with_folder_options(facturador::SheetSource source,
                                           std::optional<bool> testing, Check check) {
    facturador::ValidationOptions options;
    options.source = source;
    options.today = local_today();
    // Invoices this folder already issued are worth a warning, in the environment a run
    // would use.
    const std::unique_ptr<facturador::ClaimJournal> journal = open_journal_to_read();
    options.journal = journal.get();
    options.testing = testing.value_or(common::settings::testing());
    return check(options);
}

} // namespace

facturador::Validation validate_sheet_file(const std::filesystem::path& path) {
    return with_folder_options(facturador::SheetSource::PipeCsv, std::nullopt,
                               [&](const facturador::ValidationOptions& options) {
                                   return facturador::validate_invoice_file(path, options);
                               });
}

facturador::Validation validate_sheet_file(const std::filesystem::path& path,
                                           facturador::SheetSource source, bool testing) {
    return with_folder_options(source, testing, [&](const facturador::ValidationOptions& options) {
        return facturador::validate_invoice_file(path, options);
    });
}

facturador::Validation validate_workbook_table(const sheet::SheetTable& table) {
    return with_folder_options(facturador::SheetSource::ConvertedWorkbook, std::nullopt,
                               [&](const facturador::ValidationOptions& options) {
                                   return facturador::validate_invoice_text(
                                       sheet::to_pipe_csv(table), options);
                               });
}

} // namespace actions
