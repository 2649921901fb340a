// Tests of quenfa-cli token.

#include "tests/cli/run_cli.h"
#include "tests/support/fake_certifier.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using test_support::certifier_answer;
using test_support::CertifierEnv;
using test_support::FakeServer;
using test_support::read_text;
using test_support::run_cli;
using test_support::write_text;
using ::testing::HasSubstr;

// Runs the token command as a real process against a fake server and checks its exit code, its
// messages, the stored tys.json and the requests that arrived. SetUp gives the environment an
// address that differs from the one in `.env`, so a test reaches the fake server only if the file
// wins. Each test queues the server's answer, if it needs one, before it starts the command.
class TokenCommand : public test_support::InTempDir {
protected:
    CertifierEnv env_;
    FakeServer server_;
    void SetUp() override {
        env_.configure(server_.base_url());
        // The address comes from `.env`, loaded with override.
        test_support::set_setting("URL_CERTIFICADOR", "http://127.0.0.1:1/otro");
        // The two extra slashes must not reach the request: the first test expects the path to be
        // exactly /api/v1/token_sign/.
        write_text(".env", "URL_CERTIFICADOR=" + server_.base_url() + "//\n");
    }
};

TEST_F(TokenCommand, StoresTheAnswerOwnerOnlyAndExitsZero) {
    server_.push_answer({200,
                         certifier_answer("TOK+/=", "SIG", "2030-01-01T00:00:00.000-03:00"),
                         "application/json",
                         {}});
    test_support::CliResult result = run_cli({"token"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "Certificador: Token y Sign generados y guardados en 'tys.json'.\n"
                          "Refresco completado: Token y Sign renovados correctamente.\n");
    // The uniqueId is above 18446744073709551615, the largest unsigned 64-bit value, so its digits
    // survive only if the number is never squeezed into a machine integer or a double.
    EXPECT_EQ(read_text("tys.json"), R"({
    "result": true,
    "response_dict": {
        "loginTicketResponse": {
            "header": {
                "source": "CN=wsaahomo, O=AFIP, C=AR",
                "uniqueId": 98765432109876543210,
                "generationTime": "2024-05-01T10:00:00.000-03:00",
                "expirationTime": "2030-01-01T00:00:00.000-03:00"
            },
            "credentials": {
                "token": "TOK+/=",
                "sign": "SIG"
            }
        }
    }
})");
    EXPECT_EQ(test_support::file_mode("tys.json"), 0600u);
    // This stops the test on a mismatch, since the next line indexes the first request.
    ASSERT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(server_.requests()[0].path, "/api/v1/token_sign/");
}

TEST_F(TokenCommand, FailedCallExitsOneAndKeepsTheOldFile) {
    write_text("tys.json", "anterior");
    server_.push_answer({502, "", "text/plain", {}});
    test_support::CliResult result = run_cli({"token"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error al refrescar: el certificador respondió 502: servicio no "
                          "disponible; intente de nuevo en unos minutos\n");
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("api_key")));
    // The old content is not even JSON, so finding it intact shows that a failed call leaves the
    // file alone.
    EXPECT_EQ(read_text("tys.json"), "anterior");
}

TEST_F(TokenCommand, MissingPrerequisitesAndBadUsage) {
    std::filesystem::remove("key.pem");
    test_support::CliResult incomplete = run_cli({"token"});
    EXPECT_EQ(incomplete.exit_code, 1);
    EXPECT_EQ(incomplete.err, "Datos incompletos: Para refrescar el token necesitás cargar "
                              "MAIL/API KEY/CUIT y los certificados/llaves correspondientes.\n");
    // key.pem is still missing here, yet the code is 2 and not 1: bad usage is reported ahead of
    // incomplete data.
    EXPECT_EQ(run_cli({"token", "--ahora"}).exit_code, 2);
    EXPECT_EQ(server_.request_count(), 0u);
}

} // namespace
