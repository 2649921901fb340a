// Start-up up to the main window, without Qt: settings file, token check, initial values.
#include "actions/startup.h"
#include "common/error.h"
#include "common/settings.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_certifier.h"
#include "tests/support/fake_server.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using common::settings::get;
using common::settings::set;
using test_support::file_mode;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;

// The tests lay out .env, .env.example or a token file in the temporary folder, run start-up
// through startup(), and then compare the returned values, the files left on disk and the process
// settings. The two callbacks passed there append to notices and console, so a test can also check
// what start-up reported. Settings are shared by the whole process, so the fixture clears the keys
// before each test. Whatever a test wants start-up to read must be written or set before it calls
// startup().
const std::string kNotUtf8 = "MAIL_FACTURADOR=caf\xe9\n";

// A fresh working directory with the keys start-up reads unset (and restored afterwards).
class Startup : public test_support::InTempDir {
protected:
    // Keep this list equal to the names given to env_ below: the constructor unsets the keys from
    // here, while the guard only knows the names passed to it.
    static constexpr const char* kKeys[] = {
        "TESTING",      "MAIL_FACTURADOR", "API_KEY_FACTURADOR",          "CUIT_REPRESENTANTE",
        "TYS_FILE",     "PDF_API_URL",     "JSON_FILE_FALLBACK_ENCODING", "PDF_API_ENDPOINT",
        "OTHER_SETTING"};
    test_support::EnvGuard env_{
        "TESTING",      "MAIL_FACTURADOR", "API_KEY_FACTURADOR",          "CUIT_REPRESENTANTE",
        "TYS_FILE",     "PDF_API_URL",     "JSON_FILE_FALLBACK_ENCODING", "PDF_API_ENDPOINT",
        "OTHER_SETTING"};
    test_support::CertifierEnv certifier_env_; // certifier settings cleared and restored
    std::vector<RecordedNotice> notices;
    std::vector<std::string> console;

    // The guards are members, so they are already constructed when this body starts to unset the
    // keys.
    Startup() {
        for (const char* key : kKeys) {
            test_support::unset_setting(key);
        }
    }

    // Neither list is emptied here, so a test that calls this twice sees the messages of both
    // calls together.
    actions::StartupValues startup() {
        return actions::load_startup_values(
            [this](common::NoticeKind kind, const std::string& title, const std::string& text) {
                notices.push_back({kind, title, text});
            },
            [this](const std::string& line) { console.push_back(line); });
    }
};

TEST_F(Startup, FirstStartCreatesOwnerOnlyEnvAndCapturesItsValues) {
    write_text(".env.example", "## Facturador\n"
                               "MAIL_FACTURADOR = yo@example.com\n"
                               "API_KEY_FACTURADOR=clave\n"
                               "CUIT_REPRESENTANTE=20123456789\n"
                               "TESTING=si\n");
    actions::StartupValues state = startup();

    // The copy is normalised, not byte for byte: the double hash becomes a single one and the
    // spaces around the first equals sign go, while the order of the lines stays.
    EXPECT_EQ(read_text(".env"), "# Facturador\n"
                                 "MAIL_FACTURADOR=yo@example.com\n"
                                 "API_KEY_FACTURADOR=clave\n"
                                 "CUIT_REPRESENTANTE=20123456789\n"
                                 "TESTING=si\n");
    // Mode 0600 gives read and write to the owner alone, which matters because the file holds the
    // API key.
    EXPECT_EQ(file_mode(".env"), 0600u);
    EXPECT_EQ(state.mail, "yo@example.com");
    EXPECT_EQ(state.api_key, "clave");
    EXPECT_EQ(state.cuit_representante, "20123456789");
    EXPECT_TRUE(state.testing);
    // The values must reach the process settings too, not just the returned struct.
    EXPECT_EQ(get("TESTING"), "si");
    // The folder has no token file, so both fields hold the placeholder texts.
    EXPECT_EQ(state.token, "Ejemplo-de-tu-token");
    EXPECT_EQ(state.sign, "Ejemplo-de-tu-sign");
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(console.empty());
}

TEST_F(Startup, TemplateWithAByteOrderMarkKeepsItsFirstKey) {
    // The three leading bytes are the UTF-8 byte order mark. Left in place they would become part
    // of the first key's name, and MAIL_FACTURADOR would not be found.
    write_text(".env.example", "\xEF\xBB\xBFMAIL_FACTURADOR=yo@example.com\nTESTING=si\n");
    actions::StartupValues state = startup();
    EXPECT_EQ(read_text(".env"), "MAIL_FACTURADOR=yo@example.com\nTESTING=si\n");
    EXPECT_EQ(state.mail, "yo@example.com");
}

TEST_F(Startup, EmptyFolderGivesEmptyEnvAndDefaults) {
    actions::StartupValues state = startup();
    // With neither a settings file nor a template, an empty .env is still created, with the same
    // owner-only mode.
    EXPECT_EQ(read_text(".env"), "");
    EXPECT_EQ(file_mode(".env"), 0600u);
    EXPECT_EQ(state.mail, "");
    EXPECT_EQ(state.api_key, "");
    EXPECT_EQ(state.cuit_representante, "");
    EXPECT_FALSE(state.testing);
    EXPECT_FALSE(state.token_check.renewed);
    EXPECT_EQ(state.token_check.path, std::nullopt);
}

TEST_F(Startup, SettingsFileOverridesTheEnvironmentExceptForPdfCapture) {
    write_text(".env", "MAIL_FACTURADOR=del-archivo\n"
                       "PDF_API_URL=https://archivo.example\n"
                       "JSON_FILE_FALLBACK_ENCODING=latin-1\n");
    set("MAIL_FACTURADOR", "del-entorno");
    set("PDF_API_URL", "https://entorno.example");

    actions::StartupValues state = startup();

    EXPECT_EQ(state.mail, "del-archivo");
    // For the PDF values the environment wins and the file only fills what is unset: the address
    // stays the one set above, while the encoding, unset in the environment, comes from .env. The
    // setting itself ends up with the file's address, as the last check shows.
    EXPECT_EQ(state.pdf.pdf_api_url, "https://entorno.example");
    EXPECT_EQ(state.pdf.json_file_fallback_encoding, "latin-1");
    EXPECT_EQ(state.pdf.pdf_api_endpoint, std::nullopt);
    EXPECT_EQ(get("PDF_API_URL"), "https://archivo.example");
}

TEST_F(Startup, PdfCaptureOnFirstStartSeesTheTemplatesValues) {
    // `.env` is made from the template before the PDF component captures its keys, so a
    // first start already uses the template's address.
    write_text(".env.example", "PDF_API_ENDPOINT=/otro/\nPDF_API_URL=https://plantilla.example\n");
    actions::StartupValues state = startup();
    EXPECT_EQ(state.pdf.pdf_api_endpoint, "/otro/");
    EXPECT_EQ(state.pdf.pdf_api_url, "https://plantilla.example");
    // The service address is the base address followed directly by the endpoint, whose own slashes
    // do the joining.
    EXPECT_EQ(state.pdf_service.api_url, "https://plantilla.example/otro/");
    EXPECT_EQ(get("PDF_API_ENDPOINT"), "/otro/");
}

TEST_F(Startup, TokenCheckUsesTheTrimmedTysFileOnlyWhenItExists) {
    write_text(".env", "TYS_FILE=  credenciales.json \t\n");
    // The setting names a file that does not exist yet, so no path is reported.
    EXPECT_EQ(startup().token_check.path, std::nullopt);
    // An empty JSON object holds no token, yet the path is reported below: for that, the file's
    // existence is enough.
    write_text("credenciales.json", "{}");
    actions::StartupValues state = startup();
    EXPECT_FALSE(state.token_check.renewed);
    EXPECT_EQ(state.token_check.path, "credenciales.json");
}

TEST_F(Startup, TokenAndSignComeFromAnExistingTysFileEvenWhenExpired) {
    // Without the certifier settings nothing is renewed: the file is used as it is.
    write_text("tys.json", R"({"response_dict": {"loginTicketResponse": {)"
                           R"("header": {"expirationTime": "2001-01-01T00:00:00-03:00"},)"
                           R"("credentials": {"token": "TOK", "sign": "SIG"}}}})");
    actions::StartupValues state = startup();
    EXPECT_FALSE(state.token_check.renewed);
    // TYS_FILE is unset here, so tys.json is the name used by default.
    EXPECT_EQ(state.token_check.path, "tys.json");
    EXPECT_EQ(state.token, "TOK");
    EXPECT_EQ(state.sign, "SIG");
}

TEST_F(Startup, EmptyOrBlankTysFileSettingMeansNoFileAndKeepsThePlaceholders) {
    // This file has the default name on purpose. If a blank setting were treated like an unset
    // one, its path would be reported.
    write_text("tys.json", R"({"token": "t", "sign": "s", "expiration": "x"})");
    for (const char* setting : {"TYS_FILE=\n", "TYS_FILE=   \n"}) {
        write_text(".env", setting);
        actions::StartupValues state = startup();
        EXPECT_EQ(state.token_check.path, std::nullopt) << setting;
        EXPECT_EQ(state.token, "Ejemplo-de-tu-token");
        EXPECT_EQ(state.sign, "Ejemplo-de-tu-sign");
    }
}

TEST_F(Startup, NonUtf8TemplateStopsBeforeWritingAnything) {
    // The byte 0xE9 would open a three-byte UTF-8 sequence, but a newline follows it, so the text
    // cannot be decoded.
    write_text(".env.example", kNotUtf8);
    EXPECT_THROW(startup(), common::Error);
    EXPECT_FALSE(fs::exists(".env"));
}

TEST_F(Startup, NonUtf8SettingsFileStopsAndIsLeftAsItWas) {
    write_text(".env", kNotUtf8);
    EXPECT_THROW(startup(), common::Error);
    EXPECT_EQ(read_text(".env"), kNotUtf8);
}

TEST_F(Startup, FailedRenewalGoesToTheConsoleLineAndStartupGoesOn) {
    test_support::FakeServer server;
    // The 503 makes the renewal attempt fail; configure() below points the certifier settings at
    // this server.
    server.push_answer({503, "", "text/plain", {}});
    certifier_env_.configure(server.base_url());
    write_text(".env", "MAIL_FACTURADOR=yo@example.com\n");

    actions::StartupValues state = startup();

    EXPECT_EQ(console, std::vector<std::string>{"No fue posible refrescar el token al iniciar: "
                                                "El archivo con Token/Sign no se pudo generar."});
    // The failure is told twice, as one console line and as one notice, and it does not throw: the
    // mail from .env is still loaded.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Error Certificador");
    EXPECT_EQ(state.token_check, (certificador::TokenCheck{false, std::nullopt}));
    EXPECT_EQ(state.mail, "yo@example.com");
}

TEST_F(Startup, ConsoleLineGoesToStandardOutputByDefault) {
    test_support::FakeServer server;
    server.push_answer({503, "", "text/plain", {}});
    certifier_env_.configure(server.base_url());
    ::testing::internal::CaptureStdout();
    // The second callback is left out, so the line goes to standard output, with a newline at its
    // end.
    actions::load_startup_values([](common::NoticeKind, const std::string&, const std::string&) {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "No fue posible refrescar el token al iniciar: El archivo con Token/Sign no se "
              "pudo generar.\n");
}

} // namespace
