// The whole road against quenfa-sim, as a user runs it from the sample working folder:
// credentials from the certifier, every invoice of the sample workbook issued, rendered and summed.

#include "common/csv.h"
#include "common/fs.h"
#include "common/json.h"
#include "tests/cli/run_cli.h"
#include "tests/sim/process.h"
#include "tests/support/build_paths.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using test_support::read_text;
using test_support::run_cli;
using test_support::write_text;

// Runs the command line program against a live simulator process and checks the files it leaves,
// its output and the simulator's log. The first test depends on its order: certificate, simulator,
// settings, token, invoices, PDF files, summary, and last the log of the stopped simulator. Its
// expectations come from the sample CSV while the workbook is what gets issued; the last test ties
// the two together by converting the workbook and comparing the result with that CSV. Steps hand
// data to each other through files in the current folder.
const std::string kExamples = test_support::examples_dir();

// One invoice of the sample sheet (its first row).
struct SheetInvoice {
    std::string id, cuit, pto_vta, tipo, doc_nro;
};

// The invoices of the sample CSV marked "si", in sheet order.
std::vector<SheetInvoice> sample_invoices(std::vector<std::string>* skipped_ids) {
    const std::string text = common::fs::read_file(kExamples + "/facturas_ejemplo.csv");
    common::csv::Reader reader(text);
    std::vector<std::string> header, row;
    // The first record is the header; it has to be read before column() is used, which searches
    // the header by exact text.
    reader.next(header);
    auto column = [&](const char* name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) -
                                        header.begin());
    };
    std::vector<SheetInvoice> out;
    while (reader.next(row)) {
        const std::string& id = row[column("ID")];
        // Skipping works per row, so a skipped invoice of two rows would put its ID in the list
        // twice.
        if (row[column("Facturar")] != "si") {
            skipped_ids->push_back(id);
            continue;
        }
        // Compares with the last entry only, so the rows of one invoice must be adjacent: IDs 1,
        // 1, 2 give two entries, but 1, 2, 1 would give three.
        if (out.empty() || out.back().id != id) {
            out.push_back({id, row[column("CUIT Representado")], row[column("Punto de Venta")],
                           row[column("Tipo de Cbte")], row[column("Doc Nro")]});
        }
    }
    return out;
}

// The settings of the sample folder with every address pointing at `base_url` (what
// scripts/demo.sh does to .env.example).
std::string settings_for(const std::string& base_url) {
    // Replaces each occurrence of the template's address and port and keeps what follows it, such
    // as a path. The dots are escaped because a bare dot in a regex matches any character.
    return std::regex_replace(common::fs::read_file(kExamples + "/.env.example"),
                              std::regex("http://127\\.0\\.0\\.1:8787"), base_url);
}

// The tests and the programs they start name files by relative path, so they rely on the base
// class for a current folder of their own.
class EndToEnd : public test_support::InTempDir {
protected:
    // Settings and proxies of the machine running the tests must not leak into the programs.
    test_support::SettingsSnapshot settings_;
};

TEST_F(EndToEnd, TokenAndEveryInvoiceOfTheSampleWorkbookAgainstTheSimulator) {
    // The sample folder, with a fresh made-up certificate and key.
    for (const char* name : {"facturas_ejemplo.xlsx", "facturas_ejemplo.csv", "logo_ejemplo.png"}) {
        // copy_file without options fails when the target exists, so this needs a folder that does
        // not hold these files yet.
        fs::copy_file(kExamples + "/" + name, name);
    }
    sim_test::ProgramResult made =
        sim_test::run_program({test_support::sim_program(), "--generar-certificado",
                               "certificado_ejemplo.pem", "llave_ejemplo.key"});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    sim_test::SimProcess sim({"--estado", "quenfa-sim-estado.json"});
    // Without an address the settings written below would point nowhere, so the test ends here and
    // shows the simulator's log.
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    EXPECT_TRUE(std::regex_match(sim.first_line(),
                                 std::regex("Escuchando en http://127\\.0\\.0\\.1:[0-9]+")))
        << sim.first_line();
    // The port is known only once the simulator runs, so the settings are written after its start
    // and before the first command that reads them.
    write_text(".env", settings_for(sim.base_url()));

    // 1. Credentials.
    test_support::CliResult token = run_cli({"token"});
    ASSERT_EQ(token.exit_code, 0) << token.err;
    EXPECT_NE(token.err.find("Certificador: Token y Sign generados y guardados en 'tys.json'."),
              std::string::npos)
        << token.err;
    const json::Value tys = json::parse(read_text("tys.json"));
    const json::Value* credentials =
        tys.find("response_dict")->find("loginTicketResponse")->find("credentials");
    // Both texts are kept for two later checks: each request must carry them, and the simulator's
    // log must not.
    const std::string token_text = credentials->find("token")->as_string();
    const std::string sign_text = credentials->find("sign")->as_string();

    // 2. Every invoice of the workbook.
    test_support::CliResult run = run_cli({"facturar", "--yes", "facturas_ejemplo.xlsx"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("Éxito: Facturas generadas exitosamente."), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists("error.txt"));

    std::vector<std::string> skipped;
    const std::vector<SheetInvoice> invoices = sample_invoices(&skipped);
    // Fixes the expected counts first; with an empty list the loops below would pass without
    // checking anything.
    ASSERT_EQ(invoices.size(), 12u);
    ASSERT_EQ(skipped, std::vector<std::string>{"13"});
    std::map<std::string, long long> last_number; // per CUIT, point of sale and type
    // What the PDF check needs later: the folder, the result file whose name the PDF shares, and
    // the code to look for in its text.
    struct Issued {
        std::string cuit, result_path, cae;
    };
    std::vector<Issued> issued;
    for (const SheetInvoice& inv : invoices) {
        SCOPED_TRACE("ID " + inv.id);
        const std::string request_path =
            "facturasRequest/" + inv.cuit + "/" + inv.id + "-request.json";
        ASSERT_TRUE(fs::exists(request_path));
        const json::Value request = json::parse(read_text(request_path));
        EXPECT_EQ(request.find("Auth")->find("Token")->as_string(), token_text);
        EXPECT_EQ(request.find("Auth")->find("Sign")->as_string(), sign_text);

        // A new map entry starts at 0, so the first invoice of a CUIT, point of sale and type
        // expects number 1 and the next one 2. This holds because the simulator starts with a new
        // state file and the invoices are issued in sheet order.
        const long long number = ++last_number[inv.cuit + "-" + inv.pto_vta + "-" + inv.tipo];
        // The name includes the number, so finding the file also proves the numbering. ID 3 with
        // document 0, type 6, point of sale 2 and number 1 would give 3-0-6-2-1-.json.
        const std::string result_path = "resultado/" + inv.cuit + "/" + inv.id + "-" + inv.doc_nro +
                                        "-" + inv.tipo + "-" + inv.pto_vta + "-" +
                                        std::to_string(number) + "-.json";
        ASSERT_TRUE(fs::exists(result_path)) << result_path;
        const json::Value result = json::parse(read_text(result_path));
        EXPECT_EQ(*result.find("Request"), request);
        const json::Value& detail = *result.find("Response")
                                         ->find("Envelope")
                                         ->find("Body")
                                         ->find("FECAESolicitarResponse")
                                         ->find("FECAESolicitarResult")
                                         ->find("FeDetResp")
                                         ->find("FECAEDetResponse");
        const std::string cae = detail.find("CAE")->as_string();
        EXPECT_TRUE(std::regex_match(cae, std::regex("[0-9]{14}"))) << cae;
        issued.push_back({inv.cuit, result_path, cae});
    }
    // Nothing else was issued: one result file per invoice, none for the row marked "no".
    std::size_t results = 0;
    for (const auto& entry : fs::recursive_directory_iterator("resultado")) {
        results += entry.is_regular_file() ? 1 : 0;
    }
    // The paths checked above are all different, so an equal count leaves no room for an extra
    // file.
    EXPECT_EQ(results, invoices.size());
    // The CUIT is written out because sample_invoices() returns only the ID of a skipped row.
    EXPECT_FALSE(fs::exists("facturasRequest/27412345679/13-request.json"));

    // Every issued invoice rendered, and the sheet's summaries.
    test_support::CliResult pdfs = run_cli({"pdfs"});
    ASSERT_EQ(pdfs.exit_code, 0) << pdfs.err;
    for (const Issued& inv : issued) {
        // stem() drops just the .json ending, so the trailing dash of the result name stays in the
        // PDF name.
        const std::string pdf =
            "salida-PDF/" + inv.cuit + "/PDF/" + fs::path(inv.result_path).stem().string() + ".pdf";
        EXPECT_EQ(sim_test::pdf_pages(pdf), 1) << pdf;
        EXPECT_NE(sim_test::pdf_text(pdf).find(inv.cae), std::string::npos) << pdf;
    }
    test_support::CliResult summary = run_cli({"resumen", "facturas_ejemplo.xlsx", "--json"});
    ASSERT_EQ(summary.exit_code, 0) << summary.err;
    EXPECT_EQ(json::parse(summary.out).find("Resumen por Representado")->as_array().size(), 2u);

    // 3. The simulator stops cleanly and its log holds one line per request, no secret.
    EXPECT_EQ(sim.stop(), 0);
    // Read after stop(), so that the closing message is included.
    const std::string log = sim.log();
    EXPECT_NE(log.find("Simulador detenido."), std::string::npos) << log;
    // Counts occurrences by searching again one character after each match. The texts passed in
    // have a space at both ends, so they match whole words of a log line.
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    // One request in the whole test: the later commands reuse the token from step 1.
    EXPECT_EQ(count(" certificador 200 "), 1u) << log;
    // Equality also rules out repeated sends, which would raise the count above 12.
    EXPECT_EQ(count(" facturador 200 "), invoices.size()) << log;
    EXPECT_EQ(count(" pdf 200 "), invoices.size()) << log;
    // A rejected invoice is answered with status 200 too, so approvals need a count of their own.
    EXPECT_EQ(count(" ms aprobada "), invoices.size()) << log;
    for (const std::string& secret : {token_text, sign_text, std::string("clave-de-ejemplo")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(EndToEnd, TokenInAFreshCopyOfTheSampleFolderMakesEnvFromTheTemplate) {
    // Only the template, as a user copies the sample folder: `quenfa-cli token` makes `.env`
    // from it, as the window does, and reaches the certifier it names.
    sim_test::ProgramResult made =
        sim_test::run_program({test_support::sim_program(), "--generar-certificado",
                               "certificado_ejemplo.pem", "llave_ejemplo.key"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    sim_test::SimProcess sim({"--estado", "quenfa-sim-estado.json"});
    ASSERT_FALSE(sim.base_url().empty()) << sim.log();
    write_text(".env.example", settings_for(sim.base_url()));
    // With an .env already present the test would not show that the command makes one.
    ASSERT_FALSE(fs::exists(".env"));

    test_support::CliResult token = run_cli({"token"});
    ASSERT_EQ(token.exit_code, 0) << token.err;
    EXPECT_NE(token.err.find("Refresco completado"), std::string::npos) << token.err;
    // The closing line break makes the match cover the whole value, so nothing may follow the
    // simulator's address.
    EXPECT_NE(read_text(".env").find("URL_CERTIFICADOR=" + sim.base_url() + "\n"),
              std::string::npos);
    // Octal 0600: only the owner may read or write the settings.
    EXPECT_EQ(test_support::file_mode(".env"), 0600u);
    EXPECT_TRUE(fs::exists("tys.json"));
}

TEST_F(EndToEnd, TheSampleWorkbookHoldsExactlyTheRowsOfTheSampleCsv) {
    fs::copy_file(kExamples + "/facturas_ejemplo.xlsx", "libro.xlsx");
    test_support::CliResult r = run_cli({"convertir", "libro.xlsx", "convertido.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Compares the full text, so a difference in separators, number format or row order fails as
    // well.
    EXPECT_EQ(read_text("convertido.csv"),
              common::fs::read_file(kExamples + "/facturas_ejemplo.csv"));
}

} // namespace
