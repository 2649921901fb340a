// "Registro de emisiones" without Qt: reading, filtering and ordering a real journal, and the
// double click's folder.
#include "actions/emission_record.h"
#include "common/json.h"
#include "facturador/journal/sqlite_journal.h"
#include "tests/support/env_guard.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace json = common::json;
using common::NoticeKind;
using test_support::RecordedNotice;

// A request document of represented CUIT `cuit` in one environment; `total` tells invoices
// apart.
json::Value document(const std::string& cuit, bool testing, int total) {
    // Text goes into the JSON unescaped, so `cuit` must hold nothing that needs escaping; the
    // digits used here qualify. For (kA, true, 300) the Auth object ends in "testing": true and
    // ImpTotal becomes the number 300, not a string. The last three braces close FeDetReq,
    // FeCAEReq and the document.
    return json::parse(R"({"Auth": {"Token": "T", "Cuit": ")" + cuit + R"(", "testing": )" +
                       (testing ? "true" : "false") +
                       R"(}, "FeCAEReq": {"FeCabReq": {"PtoVta": "3", "CbteTipo": "1"}, )"
                       R"("FeDetReq": {"DocNro": "30712345678", "ImpTotal": )" +
                       std::to_string(total) + "}}}");
}

// kA sorts before kB, while the first listed entry belongs to kB. The expected CUIT list relies on
// that difference.
constexpr const char* kA = "20111111112";
constexpr const char* kB = "27333333334";

// GoogleTest builds a new fixture for each test, so a test may delete or overwrite the journal
// without touching what the next one reads.
class EmissionRecordActions : public test_support::InTempDir {
protected:
    // The folder's own journal.
    test_support::FolderJournal folder_journal_;
    // Six emissions of two CUITs in both environments, two of them unknown outcomes (written
    // last, listed first).
    void SetUp() override {
        // This connection is local to SetUp and closes when it returns, so the tests open, lock or
        // remove a journal that the fixture no longer holds.
        auto journal = facturador::sqlite_journal::open_for_run();
        // An emission is written in two steps, as in a run: record_sending claims it and gives
        // back the entry, then record_answer fills that entry in.
        auto answer = [&](const char* cuit, const char* id, bool testing, int total,
                          facturador::Outcome outcome) {
            const auto entry = journal->record_sending(cuit, id, document(cuit, testing, total));
            journal->record_answer(entry, outcome);
        };
        // The outcome's members are state, number, CAE, result file and reason. The tests below
        // index entries by the resulting listing, 5, 6, 1, 2, 3, 4, so changing the order or
        // number of these calls shifts those indexes.
        answer(kA, "1", false, 100,
               {facturador::EntryState::Issued, "11", "74000000000011",
                "resultado/20111111112/1-30712345678-1-3-11-.json", ""});
        answer(kB, "2", true, 200,
               {facturador::EntryState::Rejected, "", "",
                "pruebas/resultado/27333333334/2-30712345678-1-3-0-Error.json",
                "10016: Fecha fuera de rango"});
        answer(kA, "3", true, 300,
               {facturador::EntryState::Issued, "5", "74000000000005",
                "pruebas/resultado/20111111112/3-30712345678-1-3-5-.json", ""});
        // An outcome with a reason but no result file: the folder test needs an answered entry
        // that has nothing to open.
        answer(kB, "4", false, 400, {facturador::EntryState::Unavailable, "", "", "", "HTTP 503"});
        // With no record_answer to follow, these two stay in state "enviando", which is what makes
        // them unknown outcomes.
        journal->record_sending(kB, "5", document(kB, false, 500));
        journal->record_sending(kA, "6", document(kA, true, 600));
    }

    // filter_record yields positions in record.entries rather than entries, so turning them into
    // IDs checks both the selection and its order.
    std::vector<std::string> ids(const actions::EmissionRecord& record,
                                 const actions::RecordFilter& filter) {
        std::vector<std::string> out;
        for (std::size_t i : actions::filter_record(record, filter)) {
            out.push_back(record.entries[i].id);
        }
        return out;
    }

    test_support::ScriptedDialogs dialogs;
};

TEST_F(EmissionRecordActions, FiltersKeepTheListingOrderUnknownOutcomesFirst) {
    const auto record = actions::load_emission_record(dialogs);
    ASSERT_TRUE(record);
    EXPECT_TRUE(dialogs.notices.empty());
    struct Case {
        actions::RecordFilter filter;
        std::vector<std::string> ids;
    };
    // An empty filter member restricts nothing, and the members that are set must all match. For
    // {"pruebas", kA, "emitida"}: the environment leaves 6, 2, 3, the CUIT leaves 6, 3, and the
    // state leaves 3. kB's only rejection is in testing, so asking for it in production gives an
    // empty list, as does a CUIT that the record lacks.
    const Case cases[] = {
        {{}, {"5", "6", "1", "2", "3", "4"}},
        {{"pruebas", "", ""}, {"6", "2", "3"}},
        {{"produccion", "", ""}, {"5", "1", "4"}},
        {{"", kA, ""}, {"6", "1", "3"}},
        {{"", "", "enviando"}, {"5", "6"}},
        {{"", "", "emitida"}, {"1", "3"}},
        {{"pruebas", kA, "emitida"}, {"3"}},
        {{"produccion", kB, "rechazada"}, {}},
        {{"", "20999999999", ""}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(*record, c.filter), c.ids)
            << c.filter.environment << "/" << c.filter.cuit << "/" << c.filter.state;
    }
    // Each CUIT appears once, and kA leads although entry 0 is kB's, so this is not the order of
    // first appearance in the listing.
    EXPECT_EQ(actions::record_cuits(*record), (std::vector<std::string>{kA, kB}));
    // "no emitida" is offered although none of the six entries is in that state, so the choices
    // are not just those found in the record.
    EXPECT_EQ(actions::record_states(*record),
              (std::vector<std::string>{"enviando", "emitida", "rechazada",
                                        "fallida (servicio no disponible)", "no emitida"}));
}

TEST_F(EmissionRecordActions, RowsShowWhatEmitidasShows) {
    const auto record = actions::load_emission_record(dialogs);
    ASSERT_TRUE(record);
    // Builds a row cell by cell from record_columns, so a column added there changes the row's
    // length and fails the comparisons below.
    auto row = [&](std::size_t i) {
        std::vector<std::string> cells;
        for (std::size_t c = 0; c < actions::record_columns().size(); ++c) {
            cells.push_back(actions::record_cell(record->entries[i], c));
        }
        // The time comes from the clock at SetUp, so only its length is checked: 10 characters of
        // date, a space and 8 of time make 19. Text of another length is kept and shows up in the
        // failure.
        cells[1] = cells[1].size() == 19 ? "<time>" : cells[1]; // "2026-12-16 21:40:07"
        return cells;
    };
    EXPECT_EQ(actions::record_columns(),
              (std::vector<std::string>{"Ambiente", "Fecha (UTC)", "CUIT", "ID", "Número", "CAE",
                                        "Estado", "Motivo", "Archivo de resultado"}));
    // Position 0 is ID 5. Its state reads "DESCONOCIDO (verificar)" in the table, while the filter
    // knows the same state as "enviando".
    EXPECT_EQ(row(0), (std::vector<std::string>{"Producción", "<time>", kB, "5", "", "",
                                                "DESCONOCIDO (verificar)", "", ""}));
    EXPECT_EQ(row(3),
              (std::vector<std::string>{
                  "Pruebas", "<time>", kB, "2", "", "", "rechazada", "10016: Fecha fuera de rango",
                  "pruebas/resultado/27333333334/2-30712345678-1-3-0-Error.json"}));
    // The second argument is how many rows are showing. Here it equals the total, so no "de"
    // appears; the 2 unknown outcomes are IDs 5 and 6.
    EXPECT_EQ(actions::record_summary(*record, 6),
              "6 emisiones; 2 con resultado desconocido: verifíquelas en el servicio antes de "
              "reenviarlas y anote lo que encontró con quenfa-cli emitidas --resolver ID");
    // Entry 2 is ID 1, which was issued, so the clause about unknown outcomes drops out.
    EXPECT_EQ(actions::record_summary(actions::EmissionRecord{{record->entries[2]}}, 1),
              "1 emisiones");
    // Fewer rows showing than the record holds brings in the "0 de 1" form.
    EXPECT_EQ(actions::record_summary(actions::EmissionRecord{{record->entries[2]}}, 0),
              "0 de 1 emisiones");
}

TEST_F(EmissionRecordActions, ReadsWhileARunHoldsTheJournalForWriting) {
    // Another connection is in the middle of a claim: its write transaction is open.
    sqlite3* writer = nullptr;
    // Plain SQLite is used here so that the transaction can be held open between two reads, apart
    // from the journal's own class.
    ASSERT_EQ(sqlite3_open(facturador::kJournalFile, &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, and the inserted
    // row stays uncommitted while the record is loaded.
    ASSERT_EQ(sqlite3_exec(writer,
                           "BEGIN IMMEDIATE; INSERT INTO emisiones (enviada, cuit, id, receptor, "
                           "tipo, punto_venta, total, estado, huella, ocurrencia, ambiente) "
                           "VALUES ('2026-12-16 23:00:00', 'c', '7', 'r', '1', '3', '1', "
                           "'enviando', 'x', 1, 'produccion')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto record = actions::load_emission_record(dialogs);
    EXPECT_TRUE(dialogs.notices.empty());
    ASSERT_TRUE(record);
    // What was committed; the claim in flight is not seen until it commits.
    EXPECT_EQ(record->entries.size(), 6u);
    // The commit has to come before the second load: a new read sees the 6 rows of SetUp plus this
    // one, 7 in all.
    ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    EXPECT_EQ(actions::load_emission_record(dialogs)->entries.size(), 7u);
}

TEST_F(EmissionRecordActions, AMissingOrUnreadableJournalIsToldAndNoWindowOpens) {
    // The -wal and -shm companions go too, so that no leftover is paired with the file written
    // next under the same name. Removing a name that does not exist is no error.
    for (const char* name : {"emisiones.sqlite", "emisiones.sqlite-wal", "emisiones.sqlite-shm"}) {
        std::filesystem::remove(name);
    }
    actions::open_emission_record(dialogs);
    // 4096 letters make a file that exists but lacks the SQLite header, so this call takes the
    // unreadable path and not the missing one.
    test_support::write_text(facturador::kJournalFile, std::string(4096, 'x'));
    actions::open_emission_record(dialogs);
    EXPECT_TRUE(dialogs.records.empty());
    // A fatal check, because the lines below index both notices.
    ASSERT_EQ(dialogs.notices.size(), 2u);
    EXPECT_EQ(dialogs.notices[0],
              (RecordedNotice{NoticeKind::Information, "Registro de emisiones",
                              "Todavía no hay registro de emisiones en esta carpeta "
                              "(emisiones.sqlite): se crea con la primera emisión."}));
    EXPECT_EQ(dialogs.notices[1].kind, NoticeKind::Error);
    // rfind with position 0 returns 0 only when the text starts with the phrase, which leaves the
    // detail after it open.
    EXPECT_EQ(dialogs.notices[1].text.rfind(
                  "No se pudo leer el registro de emisiones emisiones.sqlite: no es una base de "
                  "datos SQLite o está dañado",
                  0),
              0u)
        << dialogs.notices[1].text;
}

TEST_F(EmissionRecordActions, TheButtonOpensAWindowOverTheWholeRecord) {
    actions::open_emission_record(dialogs);
    EXPECT_TRUE(dialogs.notices.empty());
    ASSERT_EQ(dialogs.records.size(), 1u);
    // The window receives all six entries, unknown outcomes included; narrowing them is left to
    // the filters.
    EXPECT_EQ(dialogs.records[0].entries.size(), 6u);
}

TEST_F(EmissionRecordActions, ADoubleClickOpensTheFolderOfTheResultFileOrSaysWhyNot) {
    const auto record = actions::load_emission_record(dialogs);
    ASSERT_TRUE(record);
    // These are references into `record`, and the cases below keep their addresses, so `record`
    // must outlive the loop.
    const facturador::JournalEntry& unknown = record->entries[0];     // ID 5, no result file
    const facturador::JournalEntry& testing = record->entries[3];     // ID 2, under pruebas/
    const facturador::JournalEntry& unavailable = record->entries[5]; // ID 4, no result file
    // The desktop is asked for the relative folder, but the notice for a missing file manager
    // prints the absolute one, which depends on this test's temporary folder.
    const std::string absolute =
        (std::filesystem::current_path() / "pruebas/resultado/27333333334").string();
    struct Case {
        const facturador::JournalEntry* entry;
        actions::FolderOpening opening;
        std::vector<std::string> opened;
        std::vector<RecordedNotice> notices;
    };
    // `opening` is what the scripted desktop will reply. It has no effect in the last two cases:
    // an entry without a result file ends in a notice before any folder is requested, hence their
    // empty `opened` lists.
    const Case cases[] = {
        {&testing, actions::FolderOpening::Opened, {"pruebas/resultado/27333333334"}, {}},
        {&testing,
         actions::FolderOpening::Missing,
         {"pruebas/resultado/27333333334"},
         {{NoticeKind::Warning, "Abrir carpeta de resultados",
           "La carpeta pruebas/resultado/27333333334 ya no existe: el archivo de resultado "
           "pruebas/resultado/27333333334/2-30712345678-1-3-0-Error.json fue movido o "
           "borrado."}}},
        {&testing,
         actions::FolderOpening::NoFileManager,
         {"pruebas/resultado/27333333334"},
         {{NoticeKind::Warning, "Abrir carpeta de resultados",
           "No se pudo abrir la carpeta: el escritorio no tiene un administrador de archivos "
           "disponible. La carpeta es " +
               absolute + "."}}},
        {&unknown,
         actions::FolderOpening::Opened,
         {},
         {{NoticeKind::Information, "Abrir carpeta de resultados",
           "La factura 5 (CUIT 27333333334) no tiene archivo de resultado: se envió sin recibir "
           "una respuesta completa."}}},
        {&unavailable,
         actions::FolderOpening::Opened,
         {},
         {{NoticeKind::Information, "Abrir carpeta de resultados",
           "La factura 4 (CUIT 27333333334) no tiene archivo de resultado: no se guardó "
           "ninguno."}}},
    };
    for (const Case& c : cases) {
        // The dialogs object is shared by all the cases, so what the previous one recorded is
        // dropped before each comparison.
        dialogs.notices.clear();
        dialogs.opened_folders.clear();
        dialogs.folder_opening = c.opening;
        actions::open_result_folder(*c.entry, dialogs);
        EXPECT_EQ(dialogs.opened_folders, c.opened) << c.entry->id;
        EXPECT_EQ(dialogs.notices, c.notices) << c.entry->id;
    }
}

} // namespace
