#include <QImage>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/logo_data.h"
#include "common/error.h"
#include "tests/app/app_fixture.h"

namespace {

namespace fs = std::filesystem;
using app_test::AppTest;
using common::settings::get;
using common::settings::set;
using test_support::file_mode;
using test_support::read_text;
using test_support::write_text;

const std::string kNotUtf8 = "MAIL_FACTURADOR=caf\xe9\n";

TEST_F(AppTest, FirstStartCreatesOwnerOnlyEnvAndCapturesItsValues) {
    write_text(".env.example", "## Facturador\n"
                               "MAIL_FACTURADOR = yo@example.com\n"
                               "API_KEY_FACTURADOR=clave\n"
                               "CUIT_REPRESENTANTE=20123456789\n"
                               "TESTING=si\n");
    app::StartupState state = startup();

    EXPECT_EQ(read_text(".env"), "# Facturador\n"
                                 "MAIL_FACTURADOR=yo@example.com\n"
                                 "API_KEY_FACTURADOR=clave\n"
                                 "CUIT_REPRESENTANTE=20123456789\n"
                                 "TESTING=si\n");
    EXPECT_EQ(file_mode(".env"), 0600u);
    EXPECT_EQ(state.mail, "yo@example.com");
    EXPECT_EQ(state.api_key, "clave");
    EXPECT_EQ(state.cuit_representante, "20123456789");
    EXPECT_TRUE(state.testing);
    EXPECT_EQ(get("TESTING"), "si");
    EXPECT_EQ(state.token, "Ejemplo-de-tu-token");
    EXPECT_EQ(state.sign, "Ejemplo-de-tu-sign");
    EXPECT_TRUE(startup_notices.empty());
}

TEST_F(AppTest, EmptyFolderGivesEmptyEnvAndDefaults) {
    app::StartupState state = startup();
    EXPECT_EQ(read_text(".env"), "");
    EXPECT_EQ(file_mode(".env"), 0600u);
    EXPECT_EQ(state.mail, "");
    EXPECT_EQ(state.api_key, "");
    EXPECT_EQ(state.cuit_representante, "");
    EXPECT_FALSE(state.testing);
    EXPECT_EQ(state.tys_path, "tys.json");
    EXPECT_FALSE(state.token_check.renewed);
    EXPECT_EQ(state.token_check.path, std::nullopt);
}

TEST_F(AppTest, SettingsFileOverridesTheEnvironmentExceptForPdfCapture) {
    write_text(".env", "MAIL_FACTURADOR=del-archivo\n"
                       "PDF_API_URL=https://archivo.example\n"
                       "JSON_FILE_FALLBACK_ENCODING=latin-1\n");
    set("MAIL_FACTURADOR", "del-entorno");
    set("PDF_API_URL", "https://entorno.example");

    app::StartupState state = startup();

    EXPECT_EQ(state.mail, "del-archivo");
    EXPECT_EQ(state.pdf.pdf_api_url, "https://entorno.example");
    EXPECT_EQ(state.pdf.json_file_fallback_encoding, "latin-1");
    EXPECT_EQ(state.pdf.pdf_api_endpoint, std::nullopt);
    EXPECT_EQ(get("PDF_API_URL"), "https://archivo.example");
}

TEST_F(AppTest, PdfCaptureOnFirstStartSeesOnlyTheEnvironment) {
    write_text(".env.example", "PDF_API_ENDPOINT=/otro/\n");
    app::StartupState state = startup();
    EXPECT_EQ(state.pdf.pdf_api_endpoint, std::nullopt);
    EXPECT_EQ(get("PDF_API_ENDPOINT"), "/otro/");
}

TEST_F(AppTest, TysPathIsTrimmedAndEmptyMeansNone) {
    struct Case {
        std::optional<std::string> setting;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, "tys.json"},
        {"  mio.json \t", "mio.json"},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.setting) {
            set("TYS_FILE", *c.setting);
        } else {
            common::settings::unset("TYS_FILE");
        }
        EXPECT_EQ(certificador::capture_tys_path(), c.expected) << c.setting.value_or("<absent>");
    }
}

TEST_F(AppTest, TokenCheckReturnsTheTysFileOnlyWhenItExists) {
    write_text(".env", "TYS_FILE=credenciales.json\n");
    EXPECT_EQ(startup().token_check.path, std::nullopt);
    write_text("credenciales.json", "{}");
    app::StartupState state = startup();
    EXPECT_FALSE(state.token_check.renewed);
    EXPECT_EQ(state.token_check.path, "credenciales.json");
}

TEST_F(AppTest, TokenAndSignComeFromAnExistingTysFileEvenWhenExpired) {
    // Without the certifier settings nothing is renewed: the file is used as it is.
    write_text("tys.json", R"({"response_dict": {"loginTicketResponse": {)"
                           R"("header": {"expirationTime": "2001-01-01T00:00:00-03:00"},)"
                           R"("credentials": {"token": "TOK", "sign": "SIG"}}}})");
    app::StartupState state = startup();
    EXPECT_FALSE(state.token_check.renewed);
    EXPECT_EQ(state.token, "TOK");
    EXPECT_EQ(state.sign, "SIG");
}

TEST_F(AppTest, EmptyTysFileSettingKeepsThePlaceholders) {
    write_text(".env", "TYS_FILE=\n");
    write_text("tys.json", R"({"token": "t", "sign": "s", "expiration": "x"})");
    app::StartupState state = startup();
    EXPECT_EQ(state.tys_path, std::nullopt);
    EXPECT_EQ(state.token_check.path, std::nullopt);
    EXPECT_EQ(state.token, "Ejemplo-de-tu-token");
    EXPECT_EQ(state.sign, "Ejemplo-de-tu-sign");
}

TEST_F(AppTest, StartupWritesTheEmbeddedLogoAsAPalettePngWithTransparency) {
    startup();
    ASSERT_TRUE(fs::exists(app::kTempLogoFile));
    QImage logo(QString::fromUtf8(app::kTempLogoFile), "PNG");
    EXPECT_EQ(logo.width(), 342);
    EXPECT_EQ(logo.height(), 74);
    EXPECT_EQ(logo.format(), QImage::Format_Indexed8);
    EXPECT_TRUE(logo.hasAlphaChannel());
}

TEST_F(AppTest, NonUtf8TemplateStopsBeforeWritingAnything) {
    write_text(".env.example", kNotUtf8);
    EXPECT_THROW(startup(), common::Error);
    EXPECT_FALSE(fs::exists(".env"));
    EXPECT_FALSE(fs::exists(app::kTempLogoFile));
}

TEST_F(AppTest, NonUtf8SettingsFileStopsAndIsLeftAsItWas) {
    write_text(".env", kNotUtf8);
    EXPECT_THROW(startup(), common::Error);
    EXPECT_EQ(read_text(".env"), kNotUtf8);
    EXPECT_FALSE(fs::exists(app::kTempLogoFile));
}

TEST_F(AppTest, TheLogoIsNeverWrittenThroughALinkAtItsName) {
    write_text("ajeno.txt", "contenido ajeno");
    fs::create_symlink(fs::absolute("ajeno.txt"), app::kTempLogoFile);
    startup();
    EXPECT_EQ(read_text("ajeno.txt"), "contenido ajeno");
    EXPECT_FALSE(fs::is_symlink(app::kTempLogoFile));
    EXPECT_EQ(QImage(QString::fromUtf8(app::kTempLogoFile), "PNG").width(), 342);
}

TEST_F(AppTest, UnwritableLogoStopsTheStartup) {
    fs::create_directory(app::kTempLogoFile);
    EXPECT_THROW(startup(), common::Error);
}

struct ProgramRun {
    int exit_code = -1;
    std::string err;
};

ProgramRun run_program() {
    std::string command = std::string("QT_QPA_PLATFORM=offscreen '") + QUENFA_PROGRAM +
                          "' </dev/null 2>&1 >/dev/null";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << QUENFA_PROGRAM;
        return run;
    }
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.err.append(buffer, n);
    }
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(AppTest, ProgramWithNonUtf8TemplateExitsWithItsMessage) {
    write_text(".env.example", kNotUtf8);
    ProgramRun run = run_program();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err,
                testing::HasSubstr("El archivo .env.example no está codificado en UTF-8.\n"));
    EXPECT_FALSE(fs::exists(".env"));
    EXPECT_FALSE(fs::exists(app::kTempLogoFile));
}

} // namespace
