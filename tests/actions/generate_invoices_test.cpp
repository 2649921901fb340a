#include "actions/generate_invoices.h"

#include "common/json.h"
#include "common/settings.h"

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/invoice_sheet.h"
#include "tests/support/invoice_workbook.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using common::NoticeKind;
using test_support::CannedAnswer;
using test_support::FakeServer;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;

std::string answer_with_detail(const std::string& detail_members) {
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {)" +
           detail_members + "}}}}}}}}";
}

CannedAnswer issued(int number) {
    return {200, answer_with_detail(R"("CbteDesde": )" + std::to_string(number) +
                                    R"(, "CAE": "74000000000001")")};
}

CannedAnswer rejected(int number) {
    return {200, answer_with_detail(R"("CbteDesde": )" + std::to_string(number) +
                                    R"(, "CAE": null, "Observaciones": "Rechazada")")};
}

// A sheet with one kept line per ID (at rate 21 %), `cuit` issuing each.
std::string sheet(std::initializer_list<std::pair<std::string, std::string>> ids_and_cuits,
                  const std::string& facturar = "si") {
    std::vector<invoice_sheet::Row> rows;
    for (const auto& [id, cuit] : ids_and_cuits) {
        rows.push_back(
            invoice_sheet::row({{"ID", id}, {"CUIT Representado", cuit}, {"Facturar", facturar}}));
    }
    return invoice_sheet::pipe_csv(rows);
}

const char* const kCuit = "20111111112";

std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class GenerateInvoices : public test_support::InTempDir {
protected:
    test_support::EnvGuard env_{"URL_FACTURADOR", "ENDPOINT_FACTURADOR", "CURL_CA_BUNDLE"};
    FakeServer server_;
    test_support::ScriptedDialogs dialogs_;
    test_support::FakeMainWindow window_;

    void SetUp() override {
        common::settings::set("URL_FACTURADOR", server_.base_url() + "//");
        common::settings::unset("ENDPOINT_FACTURADOR");
        window_.mail_ = "a+b&c@mail.com";
        window_.api_key_ = "SECRET-KEY";
        window_.cuit_ = "20999999999";
        window_.token_ = "TOKEN";
        window_.sign_ = "SIGN";
        window_.csv_ = "facturas.csv";
    }

    void run(bool answer = true) {
        dialogs_.answers.push_back(answer);
        actions::generate_invoices(window_, dialogs_);
    }

    RecordedNotice last_notice() const {
        return dialogs_.notices.empty() ? RecordedNotice{} : dialogs_.notices.back();
    }
};

TEST_F(GenerateInvoices, ThreeInvoicesWithTheSecondRejected) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}, {"3", "27333333334"}}));
    server_.push_answer(issued(11));
    server_.push_answer(rejected(12));
    server_.push_answer(issued(13));
    run();

    EXPECT_EQ(
        dialogs_.questions,
        std::vector<std::string>{"Confirmación|¿Está seguro de que desea generar las facturas?"});
    EXPECT_EQ(last_notice(),
              (RecordedNotice{NoticeKind::Error, "Error",
                              "Error al generar algunas facturas. Revise error.txt."}));
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n2\n");
    EXPECT_EQ(files_in("resultado/20111111112"),
              (std::vector<std::string>{"1-30712345678-1-3-11-.json",
                                        "2-30712345678-1-3-12-Error.json"}));
    EXPECT_EQ(files_in("resultado/27333333334"),
              std::vector<std::string>{"3-30712345678-1-3-13-.json"});
    EXPECT_EQ(files_in("facturasRequest/20111111112"),
              (std::vector<std::string>{"1-request.json", "2-request.json"}));
    EXPECT_EQ(test_support::file_mode("facturasRequest/20111111112/1-request.json"), 0600u);

    // The request file is the document in the indented layout; the result file is the
    // answer decoded and written again in the same layout.
    const std::string request = read_text("facturasRequest/20111111112/1-request.json");
    EXPECT_EQ(request.rfind("{\n    \"Auth\": {\n        \"Token\": \"TOKEN\",\n", 0), 0u)
        << request;
    EXPECT_EQ(common::json::write_compact(common::json::parse(request)),
              server_.requests()[0].body);
    EXPECT_EQ(read_text("resultado/20111111112/2-30712345678-1-3-12-Error.json"),
              common::json::write_indented(common::json::parse(rejected(12).body)));

    ASSERT_EQ(server_.request_count(), 3u);
    for (const auto& request_seen : server_.requests()) {
        EXPECT_EQ(request_seen.path, "/api/v1/factura/");
        EXPECT_EQ(request_seen.query,
                  "mail=a+b&c@mail.com&api_key=SECRET-KEY&cuit_representante=20999999999");
    }
    EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_F(GenerateInvoices, AnswerShapesGiveTheirNamesAndEmptyCaeCountsAsIssued) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}, {"3", kCuit}}));
    server_.push_answer({500, R"({"error": "sin detalle"})"});
    server_.push_answer({200, answer_with_detail(R"("CbteDesde": 5, "CAE": "")")});
    server_.push_answer({200, answer_with_detail(R"("CbteDesde": "0006")")});
    run();
    EXPECT_EQ(
        files_in("resultado/20111111112"),
        (std::vector<std::string>{"1-30712345678-1-3-Error-Error.json", "2-30712345678-1-3-5-.json",
                                  "3-30712345678-1-3-0006-Error.json"}));
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n1\n3\n");
}

TEST_F(GenerateInvoices, HtmlAnswerStopsTheRunWithAnEmptyResultFile) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}}));
    server_.push_answer({502, "<html><body>Bad gateway</body></html>", "text/html"});
    run();
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(files_in("resultado/20111111112"),
              std::vector<std::string>{"1-30712345678-1-3-Error-Error.json"});
    EXPECT_EQ(read_text("resultado/20111111112/1-30712345678-1-3-Error-Error.json"), "");
    EXPECT_FALSE(fs::exists("facturasRequest/20111111112/2-request.json"));
    EXPECT_FALSE(fs::exists("error.txt"));
}

TEST_F(GenerateInvoices, StopAfterARejectionStillListsIt) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}, {"3", kCuit}}));
    server_.push_answer(rejected(1));
    server_.push_answer({200, "not json"});
    run();
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n1\n");
    EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(GenerateInvoices, AnsweringNoTouchesNothing) {
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    write_text("error.txt", "Error en las siguientes IDs de facturas:\n9\n");
    run(false);
    EXPECT_TRUE(dialogs_.notices.empty());
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(read_text("error.txt"), "Error en las siguientes IDs de facturas:\n9\n");
    EXPECT_FALSE(fs::exists("facturasRequest"));
}

TEST_F(GenerateInvoices, NothingMarkedIsASuccessAndAStaleListGoes) {
    write_text("facturas.csv", sheet({{"1", kCuit}}, "no"));
    write_text("error.txt", "stale\n");
    run();
    EXPECT_EQ(last_notice(), (RecordedNotice{NoticeKind::Information, "Éxito",
                                             "Facturas generadas exitosamente."}));
    EXPECT_FALSE(fs::exists("error.txt"));
    EXPECT_FALSE(fs::exists("resultado"));
}

TEST_F(GenerateInvoices, NoInputSelected) {
    window_.csv_.clear();
    actions::generate_invoices(window_, dialogs_);
    EXPECT_EQ(last_notice(), (RecordedNotice{NoticeKind::Error, "Error",
                                             "Por favor, seleccione un archivo CSV o Excel."}));
    EXPECT_TRUE(dialogs_.questions.empty());
}

TEST_F(GenerateInvoices, TransportFailuresStopWithoutShowingTheQuery) {
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    struct Case {
        std::string name;
        std::optional<std::string> url; // nullopt: URL_FACTURADOR absent
    };
    const Case cases[] = {
        {"absent address", std::nullopt},
        {"empty address", ""},
        {"refused connection", "http://127.0.0.1:1"},
        {"unknown scheme", "gopherx://127.0.0.1"},
    };
    for (const Case& c : cases) {
        dialogs_.notices.clear();
        if (c.url) {
            common::settings::set("URL_FACTURADOR", *c.url);
        } else {
            common::settings::unset("URL_FACTURADOR");
        }
        run();
        ASSERT_EQ(dialogs_.notices.size(), 1u) << c.name;
        EXPECT_EQ(last_notice().kind, NoticeKind::Error) << c.name;
        EXPECT_EQ(last_notice().text.find("SECRET-KEY"), std::string::npos) << last_notice().text;
        EXPECT_EQ(last_notice().text.find("mail="), std::string::npos) << last_notice().text;
        EXPECT_TRUE(fs::exists("facturasRequest/20111111112/1-request.json")) << c.name;
        EXPECT_FALSE(fs::exists("resultado/20111111112/1-30712345678-1-3-Error-Error.json"))
            << c.name;
    }
}

TEST_F(GenerateInvoices, UntrustedCertificateIsRefused) {
    FakeServer tls_server(FakeServer::Tls::On);
    tls_server.set_default_answer(issued(1));
    write_text("facturas.csv", sheet({{"1", kCuit}}));
    test_support::write_unrelated_certificate("other.pem");
    test_support::set_setting("CURL_CA_BUNDLE", "other.pem");
    common::settings::set("URL_FACTURADOR", tls_server.base_url());
    run();
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_EQ(last_notice().text.find("SECRET-KEY"), std::string::npos) << last_notice().text;
    EXPECT_EQ(tls_server.request_count(), 0u);
    EXPECT_FALSE(fs::exists("resultado/20111111112/1-30712345678-1-3-1-.json"));

    test_support::set_setting("CURL_CA_BUNDLE", tls_server.certificate_path().c_str());
    run();
    EXPECT_EQ(last_notice().kind, NoticeKind::Information) << last_notice().text;
    EXPECT_TRUE(fs::exists("resultado/20111111112/1-30712345678-1-3-1-.json"));
}

} // namespace

namespace {

class GenerateInvoicesFromWorkbook : public GenerateInvoices {
protected:
    void SetUp() override {
        GenerateInvoices::SetUp();
        window_.csv_.clear();
        window_.excel_ = "facturas.xlsx";
        test_support::write_invoice_workbook(
            "facturas.xlsx",
            {invoice_sheet::row({{"ID", "1"}}),
             invoice_sheet::row({{"ID", "2"}, {"Descripcion", "Servicio 'mensual'"}})});
    }
};

TEST_F(GenerateInvoicesFromWorkbook, IssuesItsInvoicesAndRemovesTheConversion) {
    server_.set_default_answer(issued(8));
    run();
    EXPECT_EQ(last_notice(), (RecordedNotice{NoticeKind::Information, "Éxito",
                                             "Facturas generadas exitosamente."}));
    ASSERT_EQ(server_.request_count(), 2u);
    EXPECT_NE(server_.requests()[1].body.find(R"("Descripcion": "Servicio 'mensual'")"),
              std::string::npos);
    EXPECT_TRUE(fs::exists("resultado/20111111112/2-30712345678-1-3-8-.json"));
    EXPECT_FALSE(fs::exists("temp_from_excel.csv"));
}

TEST_F(GenerateInvoicesFromWorkbook, ConversionIsRemovedWhateverTheAnswerOrOutcome) {
    run(false);
    EXPECT_FALSE(fs::exists("temp_from_excel.csv"));
    EXPECT_EQ(server_.request_count(), 0u);

    server_.set_default_answer({200, "<html>caído</html>"});
    run();
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_FALSE(fs::exists("temp_from_excel.csv"));
}

TEST_F(GenerateInvoicesFromWorkbook, AWorkbookThatCannotBeReadStopsBeforeTheQuestion) {
    write_text("facturas.xlsx", "esto no es un libro");
    run();
    ASSERT_EQ(dialogs_.notices.size(), 1u);
    EXPECT_EQ(last_notice().title, "Error");
    EXPECT_EQ(last_notice().text.rfind(
                  "Error al procesar Excel: Error al procesar el archivo Excel: ", 0),
              0u)
        << last_notice().text;
    EXPECT_TRUE(dialogs_.questions.empty());
    dialogs_.answers.clear();
    EXPECT_FALSE(fs::exists("temp_from_excel.csv"));
}

} // namespace

namespace {

TEST_F(GenerateInvoices, AnIssuedInvoiceWhoseResultCannotBeSavedKeepsItsCaeInTheNotice) {
    write_text("facturas.csv", sheet({{"1", kCuit}, {"2", kCuit}}));
    // A folder where the result file should go makes writing it fail after the answer.
    fs::create_directories("resultado/20111111112/1-30712345678-1-3-11-.json/x");
    server_.push_answer(issued(11));
    run();
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(last_notice().kind, NoticeKind::Error);
    EXPECT_EQ(last_notice().text.rfind(
                  "La factura 1 fue emitida (número 11, CAE \"74000000000001\") pero no se pudo "
                  "guardar su resultado: ",
                  0),
              0u)
        << last_notice().text;
}

} // namespace
