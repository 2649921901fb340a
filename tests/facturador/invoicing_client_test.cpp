/*
 * Checks how the client names, sends and reads back an invoice. The answer tests give response
 * bodies straight to read_answer, while the last test drives the whole exchange against a local
 * fake server that plays a queued answer and records the request. The remaining tests fix the
 * names of request and result files, the text of the error list and the joining of the service
 * address. The error list is written under a relative name, so its test runs in a temporary
 * folder.
 */
#include "common/error.h"
#include "facturador/invoicing_client.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace json = common::json;
using test_support::read_text;

// An answer whose authorisation detail holds `detail_members` (a JSON object body).
std::string answer_with_detail(const std::string& detail_members) {
    // Eight objects are opened before the members and have to be closed after them, or the body
    // would not be valid JSON and each case would read as an error.
    return R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {)"
           R"("FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": {)" +
           detail_members + "}}}}}}}}";
}

// Reading an answer never throws for these bodies. When the number is missing, null or unreachable
// it becomes "Error", and the CAE is judged on its own, so it can be present beside that "Error".
TEST(ReadAnswer, NumberAndCaeFromTheAuthorisationDetail) {
    struct Case {
        std::string body;
        std::string number;
        std::optional<std::string> cae; // compact JSON of the CAE, when present
    };
    // A numeric number keeps all its digits, even beyond 64 bits, and 8.0 is written as 8, while
    // the text "0007" stays as it is. A null CAE counts as absent, but an empty text or a 0 is
    // kept as a value. A detail given as an array yields nothing.
    const Case cases[] = {
        {answer_with_detail(R"("CbteDesde": 15, "CAE": "74123456789012")"), "15",
         "\"74123456789012\""},
        {answer_with_detail(R"("CbteDesde": 123456789012345678901, "CAE": "")"),
         "123456789012345678901", "\"\""},
        {answer_with_detail(R"("CbteDesde": "0007", "CAE": null)"), "0007", std::nullopt},
        {answer_with_detail(R"("CbteDesde": 8)"), "8", std::nullopt},
        {answer_with_detail(R"("CbteDesde": 8.0, "CAE": 0)"), "8", "0"},
        {answer_with_detail(R"("CbteDesde": null, "CAE": "1")"), "Error", "\"1\""},
        {answer_with_detail(R"("CAE": "1")"), "Error", "\"1\""},
        {R"({"Response": {"Envelope": {"Body": {"FECAESolicitarResponse": {"FECAESolicitarResult": {"FeDetResp": {"FECAEDetResponse": [{"CAE": "1"}]}}}}}}})",
         "Error", std::nullopt},
        {R"({"Response": {"Envelope": "not an object"}})", "Error", std::nullopt},
        {R"({"error": "token vencido"})", "Error", std::nullopt},
        {"<html><body>502 Bad Gateway</body></html>", "Error", std::nullopt},
        {"", "Error", std::nullopt},
    };
    for (const Case& c : cases) {
        facturador::ServiceAnswer answer;
        facturador::read_answer(c.body, answer);
        const auto& cae = answer.cae;
        EXPECT_EQ(answer.number, c.number) << c.body;
        // Both sides must agree before going on, since the expected CAE is dereferenced below.
        ASSERT_EQ(cae.has_value(), c.cae.has_value()) << c.body;
        if (cae) {
            EXPECT_EQ(json::write_compact(*cae), *c.cae) << c.body;
        }
    }
}

// The last argument marks success: the name then ends in "-.json", otherwise in "-Error.json".
// Slashes and backslashes inside a part become "_", and a folder of only dots becomes "_" as a
// whole.
TEST(ResultNames, MarkFailuresAndNeverLeaveTheirFolder) {
    EXPECT_EQ(facturador::result_file_path("20111111112", "7", "30222", "1", "3", "15", true),
              "resultado/20111111112/7-30222-1-3-15-.json");
    EXPECT_EQ(facturador::result_file_path("20111111112", "7", "30222", "1", "3", "Error", false),
              "resultado/20111111112/7-30222-1-3-Error-Error.json");
    EXPECT_EQ(facturador::result_file_path("..", "a/b", "x\\y", "1", "3", "15", true),
              "resultado/_/a_b-x_y-1-3-15-.json");
    EXPECT_EQ(facturador::request_file_path("20111111112", "7"),
              "facturasRequest/20111111112/7-request.json");
    EXPECT_EQ(facturador::request_file_path(".", "../../etc"),
              "facturasRequest/_/.._.._etc-request.json");
}

class ErrorList : public test_support::InTempDir {};

TEST_F(ErrorList, HeadingAndOneLinePerIdReplacingTheOldFile) {
    // The old text is longer on purpose: if the file were overwritten without being cut, its tail
    // would remain after the new list.
    test_support::write_text("error.txt", "old list that is longer than the new one\n");
    facturador::write_error_list({{"2", "ID con espacio", "ñ"}, {}});
    EXPECT_EQ(read_text("error.txt"),
              "Error en las siguientes IDs de facturas:\n2\nID con espacio\nñ\n");
    facturador::write_error_list({{"2"}, {"5", "6"}});
    EXPECT_EQ(read_text("error.txt"),
              "Error en las siguientes IDs de facturas:\n2\nFacturas con resultado desconocido "
              "(verificar antes de reenviar):\n5\n6\n");
    // The first heading is written even with no failed ID, while the second one appears only when
    // some outcome is unknown.
    facturador::write_error_list({{}, {"5"}});
    EXPECT_EQ(read_text("error.txt"),
              "Error en las siguientes IDs de facturas:\nFacturas con resultado desconocido "
              "(verificar antes de reenviar):\n5\n");
}

// No slash is inserted between the two parts, so an endpoint without a leading one runs into the
// host name. Without a base address there is no result.
TEST(ApiUrl, TrailingSlashesGoAndTheEndpointIsAppendedAsItStands) {
    EXPECT_EQ(facturador::build_api_url("https://svc.example//", "/api/v1/factura/"),
              "https://svc.example/api/v1/factura/");
    EXPECT_EQ(facturador::build_api_url("https://svc.example//", "factura"),
              "https://svc.examplefactura");
    EXPECT_EQ(facturador::build_api_url(std::nullopt, "/api/v1/factura/"), std::nullopt);
}

TEST(Facturador, SendsCompactBodyAndQueryAsTheyStand) {
    test_support::FakeServer server;
    // The answer is queued before the request is made, because the server replies from its queue.
    server.push_answer({200, answer_with_detail(R"("CbteDesde": 3, "CAE": "x")")});
    common::http::Client client;
    json::Object doc;
    doc.set("Descripcion", "Ñandú");
    doc.set("Importe", 12.5);
    facturador::ServiceAnswer answer = facturador::facturador(
        client, server.base_url() + "/api/v1/factura/", "a+b&c@x.com", "k=1", "2011", doc);
    EXPECT_EQ(answer.number, "3");
    ASSERT_TRUE(answer.cae.has_value());
    ASSERT_EQ(server.request_count(), 1u);
    const test_support::RecordedRequest req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1/factura/");
    EXPECT_EQ(req.query, "mail=a+b&c@x.com&api_key=k=1&cuit_representante=2011");
    // Members keep the order in which they were set, and letters outside ASCII are written as
    // escapes, so the body is plain ASCII.
    EXPECT_EQ(req.body, R"({"Descripcion": "\u00d1and\u00fa", "Importe": 12.5})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
}

} // namespace
