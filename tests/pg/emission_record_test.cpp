// "Registro de emisiones" with REGISTRO_EMISIONES naming the shared journal: the window reads
// the firm's journal, with where each invoice was sent from, not the folder's own file.
#include "actions/emission_record.h"
#include "common/json.h"
#include "facturador/journal/pg_journal.h"
#include "tests/pg/pg_server.h"
#include "tests/support/env_guard.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = common::json;

// `n` only changes the total: 1 gives 101 and 2 gives 102, so the two invoices differ in content.
// `testing` is false, which is why the listing is expected to say "Producción".
json::Value listed_invoice(int n) {
    return json::parse(R"({"Auth": {"Token": "T", "Sign": "S", "Cuit": "20111111112",
         "testing": false}, "FeCAEReq": {"FeCabReq": {"PtoVta": "3", "CbteTipo": "1"},
         "FeDetReq": {"DocNro": "30712345678", "ImpTotal": )" +
                       std::to_string(100 + n) + R"(, "Items": [{"IVA": 21, "Importe": 100}]}}})");
}

// Invoice `id` issued from `machine`'s `folder`, its result file relative to that folder.
void issue(const std::string& conninfo, const std::string& machine, const std::string& folder,
           const std::string& id, int n) {
    // The origin is passed in rather than taken from the current process, so one test process can
    // play several machines and folders.
    auto journal = facturador::pg_journal::open(conninfo, {machine, folder});
    const json::Value document = listed_invoice(n);
    facturador::ClaimRequest request;
    request.cuit = "20111111112";
    request.id = id;
    // The request keeps only the address of the document, so `document` must outlive the call to
    // `claim`.
    request.document = &document;
    request.print = facturador::fingerprint(document);
    request.occurrence = 1;
    const facturador::Claim claim = journal->claim(request);
    // A fatal assertion leaves this helper but not the test that called it. It stops an answer
    // from being recorded on an entry this claim did not win.
    ASSERT_FALSE(claim.taken);
    // For `n` = 1 the number is "1" and the CAE is "74000000000001". The 14 digits hold only while
    // `n` has a single digit. The last field, the reason, is empty and shows up as an empty
    // "Motivo".
    journal->record_answer(claim.entry, {facturador::EntryState::Issued, std::to_string(n),
                                         "7400000000000" + std::to_string(n),
                                         "20111111112/PDF/res_" + id + ".json", ""});
}

// GoogleTest builds a new fixture for each test, so each gets its own database and no entries from
// another test. Members are initialised in declaration order: `server_` must stay above
// `conninfo_`, whose initialiser uses it.
class SharedEmissionRecord : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"REGISTRO_EMISIONES"};
    pg_test::Server server_ = pg_test::Server::shared();
    std::string conninfo_ = server_.conninfo(server_.create_database());
    test_support::ScriptedDialogs dialogs_;
};

TEST_F(SharedEmissionRecord, ReadsTheSharedJournalWithTheMachineAndFolderOfEachEntry) {
    issue(conninfo_, "PC-ANA", "/home/ana/noviembre", "1", 1);
    issue(conninfo_, "PC-LUIS", "/srv/diciembre", "2", 2);
    // This folder has no journal of its own: the shared one is read all the same.
    ASSERT_FALSE(fs::exists(facturador::kJournalFile));
    // `issue` receives the connection directly, so this setting matters only to the load that
    // follows.
    test_support::set_setting("REGISTRO_EMISIONES", conninfo_);

    const auto record = actions::load_emission_record(dialogs_);
    ASSERT_TRUE(record);
    EXPECT_TRUE(dialogs_.notices.empty());
    EXPECT_TRUE(record->shared);
    EXPECT_EQ(actions::record_columns(true),
              (std::vector<std::string>{"Ambiente", "Fecha (UTC)", "CUIT", "ID", "Número", "CAE",
                                        "Estado", "Equipo", "Carpeta", "Motivo",
                                        "Archivo de resultado"}));
    std::vector<std::vector<std::string>> rows;
    for (const facturador::JournalEntry& entry : record->entries) {
        std::vector<std::string> cells;
        for (std::size_t c = 0; c < actions::record_columns(true).size(); ++c) {
            // Index 1 is "Fecha (UTC)" in the column list checked above. Skipping it leaves ten of
            // the eleven cells in each row, in column order.
            if (c != 1) { // the time it was sent differs from run to run
                cells.push_back(actions::record_cell(entry, c, true));
            }
        }
        rows.push_back(cells);
    }
    // Both invoices may be sent within the same second, so the test does not rely on the order of
    // the listing. Environment and CUIT are equal in both rows, so the ID decides the order.
    std::sort(rows.begin(), rows.end());
    // The last cell is the entry's folder joined to the relative path that `issue` recorded.
    EXPECT_EQ(rows,
              (std::vector<std::vector<std::string>>{
                  {"Producción", "20111111112", "1", "1", "74000000000001", "emitida", "PC-ANA",
                   "/home/ana/noviembre", "", "/home/ana/noviembre/20111111112/PDF/res_1.json"},
                  {"Producción", "20111111112", "2", "2", "74000000000002", "emitida", "PC-LUIS",
                   "/srv/diciembre", "", "/srv/diciembre/20111111112/PDF/res_2.json"},
              }));
    // Double click: the folder the invoice was sent from, never one under the current folder.
    actions::open_result_folder(record->entries[0], dialogs_);
    ASSERT_EQ(dialogs_.opened_folders.size(), 1u);
    // Only `rows` was sorted, so `entries[0]` may be either invoice. The expected path is
    // therefore built from that entry's own folder.
    EXPECT_EQ(dialogs_.opened_folders[0],
              (fs::path(record->entries[0].folder) / "20111111112" / "PDF").string());
}

TEST_F(SharedEmissionRecord, WithoutTheUsersOrTheFolderJournalTheNoticeSaysWhichOne) {
    // The shared database holds an entry, so reading it by mistake would return a record instead
    // of the expected notice.
    issue(conninfo_, "PC-ANA", "/home/ana/noviembre", "1", 1);
    // The folder's own journal, and the user's (the default), not made yet.
    const std::string user_journal = facturador::user_journal_path().string();
    // Each pair is a value of the setting and its full notice. The empty value stands for no
    // setting at all and expects the same text as "usuario".
    const std::vector<std::pair<const char*, std::string>> places = {
        {"carpeta",
         "Todavía no hay registro de emisiones en esta carpeta (emisiones.sqlite): se crea con la "
         "primera emisión."},
        {"usuario", "Todavía no hay registro de emisiones (" + user_journal +
                        "): se crea con la primera emisión."},
        {"", "Todavía no hay registro de emisiones (" + user_journal +
                 "): se crea con la primera emisión."},
    };
    for (const auto& [place, notice] : places) {
        SCOPED_TRACE(place);
        // The whole list of notices is compared below, so those of the previous place must go
        // first.
        dialogs_.notices.clear();
        if (*place == '\0') {
            test_support::unset_setting("REGISTRO_EMISIONES");
        } else {
            test_support::set_setting("REGISTRO_EMISIONES", place);
        }
        EXPECT_FALSE(actions::load_emission_record(dialogs_));
        EXPECT_EQ(dialogs_.notices,
                  (std::vector<test_support::RecordedNotice>{
                      {common::NoticeKind::Information, actions::kRecordTitle, notice}}));
    }
    // Looking for a record must not create one: after three loads the user's file still does not
    // exist.
    EXPECT_FALSE(fs::exists(user_journal));
    // A value the program does not know is told, and nothing is read.
    dialogs_.notices.clear();
    test_support::set_setting("REGISTRO_EMISIONES", "mysql://otra/base");
    EXPECT_FALSE(actions::load_emission_record(dialogs_));
    // Fatal, because the next checks index the first notice.
    ASSERT_EQ(dialogs_.notices.size(), 1u);
    EXPECT_EQ(dialogs_.notices[0].kind, common::NoticeKind::Error);
    EXPECT_NE(dialogs_.notices[0].text.find("REGISTRO_EMISIONES no es válido"), std::string::npos)
        << dialogs_.notices[0].text;
}

} // namespace
