// quenfa-cli against quenfa-sim with the user's journal (REGISTRO_EMISIONES=usuario, the
// default): one record of emissions for every folder of the user on this machine.

#include "tests/sim/folder_runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using sim_test::issued_prints;
using sim_test::kSampleInvoices;
using sim_test::most_issued;
using sim_test::settings_for;
using test_support::CliResult;

// What the run says when the journal already has every invoice of the sample sheet.
const std::string kAllIssued = "12 de las 12 facturas ya fueron emitidas con CAE";

class UserJournalRun : public sim_test::FolderRuns {
protected:
    // Where the user's journal of this test lives (its own XDG_DATA_HOME).
    fs::path user_journal() const { return dir_.data_home() / "quenfa" / "emisiones.sqlite"; }

    std::string log() const { return (top_ / "emitidas.log").string(); }
};

// November's sheet run again in December's folder: the second folder is told the invoices were
// issued (the guard's own question) and sends nothing.
TEST_F(UserJournalRun, TheSameSheetInTwoFoldersIsIssuedOnce) {
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    make_folder("nov", settings_for(sim.base_url(), "usuario"));
    make_folder("dic", settings_for(sim.base_url(), "")); // blank: the default

    const CliResult first = finish("nov", start_run("nov"));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(issued_prints(log()).size(), kSampleInvoices);

    // Without an answer to the guard's question, nothing is sent.
    const CliResult asked = cli_in("dic", {"facturar", "--yes", "facturas_ejemplo.csv"});
    EXPECT_EQ(asked.exit_code, 1) << asked.err;
    EXPECT_NE(asked.err.find(kAllIssued), std::string::npos) << asked.err;
    const CliResult skipped = finish("dic", start_run("dic"));
    EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
    EXPECT_NE(skipped.err.find("No se emitió ninguna factura"), std::string::npos) << skipped.err;
    const std::map<std::string, int> prints = issued_prints(log());
    EXPECT_EQ(prints.size(), kSampleInvoices);
    EXPECT_EQ(most_issued(prints), 1);

    // One journal, the user's, owner-only in an owner-only folder; neither folder has its own.
    EXPECT_EQ(test_support::file_mode(user_journal()), 0600u);
    EXPECT_EQ(test_support::file_mode(user_journal().parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(top_ / "nov" / "emisiones.sqlite"));
    EXPECT_FALSE(fs::exists(top_ / "dic" / "emisiones.sqlite"));
    // The listing, from December's folder, says where each invoice was sent from.
    const CliResult listing = cli_in("dic", {"emitidas", "--csv"});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_NE(listing.out.find("Equipo,Carpeta"), std::string::npos) << listing.out;
    std::size_t from_november = 0;
    for (auto at = listing.out.find("," + (top_ / "nov").string() + ","); at != std::string::npos;
         at = listing.out.find("," + (top_ / "nov").string() + ",", at + 1)) {
        ++from_november;
    }
    EXPECT_EQ(from_november, kSampleInvoices) << listing.out;
}

// Folders used with their own journal (REGISTRO_EMISIONES=carpeta, which keeps to the folder's
// file), then with the user's: each one's journal, or only its result files when its journal
// was lost, is taken in the first time it is used, so a resend is refused; taking a folder in
// again adds nothing.
TEST_F(UserJournalRun, AFolderUsedBeforeIsTakenInOnItsFirstUse) {
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    make_folder("nov", settings_for(sim.base_url(), "carpeta"));
    make_folder("oct", settings_for(sim.base_url(), "carpeta"));
    // October's sheet: other invoices (dated a month earlier).
    const std::string sheet = test_support::read_text(top_ / "oct" / "facturas_ejemplo.csv");
    test_support::write_text(top_ / "oct" / "facturas_ejemplo.csv",
                             std::regex_replace(sheet, std::regex("/11/2025"), "/10/2025"));
    ASSERT_EQ(finish("nov", start_run("nov")).exit_code, 0);
    ASSERT_EQ(finish("oct", start_run("oct")).exit_code, 0);
    ASSERT_EQ(issued_prints(log()).size(), 2 * kSampleInvoices);
    // The folder's journal only: the user's is not made.
    ASSERT_TRUE(fs::exists(top_ / "nov" / "emisiones.sqlite"));
    EXPECT_FALSE(fs::exists(user_journal()));

    // October's journal is lost: only its result files tell what was issued.
    for (const char* name : {"emisiones.sqlite", "emisiones.sqlite-wal", "emisiones.sqlite-shm"}) {
        fs::remove(top_ / "oct" / name);
    }
    for (const char* folder : {"nov", "oct"}) {
        test_support::write_text(top_ / folder / ".env", settings_for(sim.base_url(), "usuario"));
    }
    for (const char* folder : {"nov", "oct"}) {
        SCOPED_TRACE(folder);
        const CliResult asked = cli_in(folder, {"facturar", "--yes", "facturas_ejemplo.csv"});
        EXPECT_EQ(asked.exit_code, 1) << asked.err;
        EXPECT_NE(asked.err.find(kAllIssued), std::string::npos) << asked.err;
        const CliResult skipped = finish(folder, start_run(folder));
        EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
        EXPECT_NE(skipped.err.find("No se emitió ninguna factura"), std::string::npos)
            << skipped.err;
    }
    const std::map<std::string, int> prints = issued_prints(log());
    EXPECT_EQ(prints.size(), 2 * kSampleInvoices);
    EXPECT_EQ(most_issued(prints), 1);

    // Taken in once: a second take-in of either folder adds nothing.
    for (const char* folder : {"nov", "oct"}) {
        const CliResult again = cli_in("nov", {"emitidas", "--importar", (top_ / folder).string()});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_NE(again.out.find("Se incorporaron 0 emisiones"), std::string::npos) << again.out;
    }
    const CliResult listing = cli_in("oct", {"emitidas", "--csv"});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    std::size_t issued = 0;
    for (auto at = listing.out.find(",emitida,"); at != std::string::npos;
         at = listing.out.find(",emitida,", at + 1)) {
        ++issued;
    }
    EXPECT_EQ(issued, 2 * kSampleInvoices) << listing.out;
    // The folder's own journal is left as it was.
    EXPECT_TRUE(fs::exists(top_ / "nov" / "emisiones.sqlite"));
}

// The folder's runs go to its own journal, then to the user's, then back (and the other way
// round): each run with --omitir-emitidas issues only what no run issued before.
TEST_F(UserJournalRun, FromTheFolderToTheUserAndBackNothingIsIssuedTwice) {
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    switch_place_and_back("nov", sim.base_url(), log(), "carpeta", "usuario");
}

TEST_F(UserJournalRun, FromTheUserToTheFolderAndBackNothingIsIssuedTwice) {
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    switch_place_and_back("nov", sim.base_url(), log(), "usuario", "carpeta");
}

// The user's journal lost (removed, or moved aside as the advice for a damaged one says): the
// same sheet in another folder is not issued again. A run refuses, naming the folders the lost
// journal knew (listed beside it) and the command that takes each in; the folder that used it
// says so too, even when the whole data folder is gone (its own mark names the lost journal).
TEST_F(UserJournalRun, ALostUserJournalNamesItsFoldersUntilTheyAreTakenIn) {
    sim_test::SimProcess sim({"--estado", "estado.json", "--registro-emitidas", log()});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    make_folder("nov", settings_for(sim.base_url(), "usuario"));
    make_folder("dic", settings_for(sim.base_url(), "usuario"));
    ASSERT_EQ(finish("nov", start_run("nov")).exit_code, 0);
    ASSERT_EQ(issued_prints(log()).size(), kSampleInvoices);
    const std::string take_in_november =
        "\n  quenfa-cli emitidas --importar '" + (top_ / "nov").string() + "'";

    auto lose_journal = [&] {
        for (const char* end : {"", "-wal", "-shm"}) {
            fs::remove(user_journal().string() + end);
        }
    };
    lose_journal();
    // Another folder: November's invoices are named, nothing is sent.
    CliResult r = finish("dic", start_run("dic"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("El registro de emisiones " + user_journal().string() +
                         " no conoce una carpeta de trabajo en la que se emitió con un registro "
                         "anterior."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(take_in_november + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No se envió ninguna factura."), std::string::npos) << r.err;
    // November's own folder: it was taken into the journal that is gone.
    r = finish("nov", start_run("nov"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Esta carpeta de trabajo se incorporó a otro registro de emisiones, que "
                         "estaba en " +
                         user_journal().string()),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(take_in_november), std::string::npos) << r.err;
    EXPECT_EQ(issued_prints(log()).size(), kSampleInvoices);

    // Taken in: both folders see November's invoices as issued.
    const CliResult taken = cli_in("dic", {"emitidas", "--importar", (top_ / "nov").string()});
    ASSERT_EQ(taken.exit_code, 0) << taken.err;
    for (const char* folder : {"dic", "nov"}) {
        SCOPED_TRACE(folder);
        r = finish(folder, start_run(folder));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("No se emitió ninguna factura"), std::string::npos) << r.err;
    }

    // The whole data folder lost (the list beside the journal too): November's own mark still
    // names the journal it was taken into.
    fs::remove_all(user_journal().parent_path());
    r = finish("nov", start_run("nov"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(take_in_november), std::string::npos) << r.err;
    const std::map<std::string, int> prints = issued_prints(log());
    EXPECT_EQ(prints.size(), kSampleInvoices);
    EXPECT_EQ(most_issued(prints), 1);
}

} // namespace
