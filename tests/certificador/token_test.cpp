// Tests of the token's expiry, the refresh decision and the refresh itself.

#include "certificador/certificador.h"
#include "certificador/token.h"
#include "common/error.h"
#include "tests/support/fake_certifier.h"
#include "tests/support/fake_server.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace {

using namespace std::chrono;
using certificador::Instant;
using certificador::TokenCheck;
using common::NoticeKind;
using test_support::certifier_answer;
using test_support::CertifierEnv;
using test_support::FakeServer;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int micro = 0) {
    return time_point_cast<microseconds>(sys_days(year{y} / mo / d)) + hours(h) + minutes(mi) +
           seconds(s) + microseconds(micro);
}

TEST(ParseExpiration, AcceptsIsoAndTheTwoPatterns) {
    const std::pair<std::string, Instant> cases[] = {
        {"2024-05-01T12:00:00", utc(2024, 5, 1, 12, 0, 0)},
        {"2024-05-01T09:00:00-03:00", utc(2024, 5, 1, 12, 0, 0)},
        {"2024-05-01T09:00:00.000-03:00", utc(2024, 5, 1, 12, 0, 0)},
        {"2024-05-01T09:00:00.123456-03:00", utc(2024, 5, 1, 12, 0, 0, 123456)},
        {"2024-05-01T09:00:00.1234567-03:00", utc(2024, 5, 1, 12, 0, 0, 123456)},
        {"2024-05-01T12:00:00,5Z", utc(2024, 5, 1, 12, 0, 0, 500000)},
        {"2024-05-01 12:00:00+00:00", utc(2024, 5, 1, 12, 0, 0)},
        {"20240501T120000Z", utc(2024, 5, 1, 12, 0, 0)},
        {"2024-05-01T09:00:00-0300", utc(2024, 5, 1, 12, 0, 0)},
        {"2024-05-01T12:00:00+05", utc(2024, 5, 1, 7, 0, 0)},
        {"2024-05-01T12:00:00-03:00:30", utc(2024, 5, 1, 15, 0, 30)},
        {"2024-05-01", utc(2024, 5, 1, 0, 0, 0)},
        {"2024-12-31T23:30:00-03:00", utc(2025, 1, 1, 2, 30, 0)},
        // The fallback patterns: one-digit fields, "T" in either case, a required offset.
        {"2024-5-1T9:00:00-03:00", utc(2024, 5, 1, 12, 0, 0)},
        {"2024-5-1t9:0:0.5Z", utc(2024, 5, 1, 9, 0, 0, 500000)},
        {"2024-05-1T09:00:00.25+0130", utc(2024, 5, 1, 7, 30, 0, 250000)},
        {"2024-5-01T9:00:00-03:00:30", utc(2024, 5, 1, 12, 0, 30)},
        {"2024-2-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
    };
    for (const auto& [text, instant] : cases) {
        try {
            EXPECT_EQ(certificador::parse_expiration(text), instant) << text;
        } catch (const common::Error& e) {
            ADD_FAILURE() << text << ": " << e.what();
        }
    }
}

TEST(ParseExpiration, RejectsMalformedTexts) {
    const char* cases[] = {
        "",
        "mañana",
        "2024-5-1T9:00:00",          // the patterns require an offset
        "2024-5-1 9:00:00Z",         // the patterns require "T"
        "2024-02-30T00:00:00Z",      // no such day
        "2023-2-29T00:00:00Z",       // no such day
        "2024-05-01T24:00:00Z",      // no such hour
        "2024-05-01T12:60:00Z",      // no such minute
        "2024-05-01T12:00:60Z",      // no such second
        "2024-05-01T12:00Z",         // no seconds
        "2024-05-01T12:00:00+24:00", // offset out of range
        "2024-05-01T12:00:00 ",      // trailing text
        "2024-05-01T12:00:00.Z",     // empty fraction
        "2024-5-1T9:00:00.1234567Z", // the pattern's fraction has at most six digits
        "24-05-01T12:00:00Z",        // two-digit year
        "2024-0501T12:00:00Z",       // mixed date forms
        "0000-01-01T00:00:00Z",      // year zero
        "2024-05-01T12:00:00+3:00",  // one-digit offset hours
    };
    for (const char* text : cases) {
        EXPECT_THROW(certificador::parse_expiration(text), common::Error) << text;
    }
}

class ShouldRefresh : public test_support::InTempDir {};

TEST_F(ShouldRefresh, RenewsAtOrAfterTheExpiryOnly) {
    const Instant now = utc(2024, 5, 1, 12, 0, 0);
    struct Case {
        std::string expiration;
        bool renew;
    };
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", true},  // equal to now
        {"2024-05-01T12:01:00Z", false}, // a minute later
        {"2024-05-01T12:00:00.000001Z", false},
        {"2024-05-01T11:59:59.999999Z", true},
        {"2024-05-01T12:00:00", true}, // no offset: UTC
        {"2024-05-01T12:01:00", false},
        {"2024-05-01T09:00:00-03:00", true}, // same instant at its own offset
        {"2024-05-01T09:01:00-03:00", false},
        {"2024-05-01T12:00:00-03:00", false}, // 15:00 UTC
        {"2024-05-01T12:00:00+03:00", true},  // 09:00 UTC
        {"2024-5-1T9:01:00-03:00", false},    // one-digit month and day
        {"2024-5-1T9:00:00-03:00", true},
        {"no es una fecha", true},
    };
    for (const auto& c : cases) {
        write_text("tys.json", certifier_answer("t", "s", c.expiration));
        EXPECT_EQ(certificador::should_refresh_token("tys.json", now), c.renew) << c.expiration;
    }
}

TEST_F(ShouldRefresh, RenewsWhateverCannotBeRead) {
    const Instant now = utc(2024, 5, 1, 12, 0, 0);
    EXPECT_TRUE(certificador::should_refresh_token(std::nullopt, now));
    EXPECT_TRUE(certificador::should_refresh_token("no-existe.json", now));
    write_text("vacio.json", "");
    EXPECT_TRUE(certificador::should_refresh_token("vacio.json", now));
    write_text(
        "sin-header.json",
        R"({"response_dict":{"loginTicketResponse":{"credentials":{"token":"t","sign":"s"}}}})");
    EXPECT_TRUE(certificador::should_refresh_token("sin-header.json", now));
    write_text("sin-token.json",
               R"({"response_dict":{"loginTicketResponse":{"credentials":{"sign":"s"},)"
               R"("header":{"expirationTime":"2030-01-01T00:00:00Z"}}}})");
    EXPECT_TRUE(certificador::should_refresh_token("sin-token.json", now));
    write_text("no-json.json", "<html>");
    EXPECT_TRUE(certificador::should_refresh_token("no-json.json", now));
    write_text("numero.json",
               R"({"response_dict":{"loginTicketResponse":{"credentials":{"token":"t","sign":"s"},)"
               R"("header":{"expirationTime":20300101}}}})");
    EXPECT_TRUE(certificador::should_refresh_token("numero.json", now));
    std::filesystem::create_directory("carpeta.json"); // exists but cannot be read as a file
    EXPECT_TRUE(certificador::should_refresh_token("carpeta.json", now));
    write_text("vigente.json", certifier_answer("t", "s", "2030-01-01T00:00:00Z"));
    EXPECT_FALSE(certificador::should_refresh_token("vigente.json", now));
}

// --- prerequisites, refresh and the start-up check -----------------------------------------

class TokenFreshness : public test_support::InTempDir {
protected:
    CertifierEnv env_;
    FakeServer server_;
    std::vector<RecordedNotice> notices_;
    common::NoticeSink sink_ = [this](NoticeKind kind, const std::string& title,
                                      const std::string& text) {
        notices_.push_back({kind, title, text});
    };
    const Instant now_ = utc(2024, 5, 1, 12, 0, 0);
    const std::string fresh_ = certifier_answer("NUEVO", "FIRMA", "2024-05-02T00:00:00Z");
    const std::string expired_ = certifier_answer("VIEJO", "VIEJA", "2024-05-01T00:00:00Z");

    void SetUp() override { env_.configure(server_.base_url()); }

    // ensure_token with its console lines gathered into `console`, one "\n" after each.
    TokenCheck check(const std::optional<std::string>& tys_path, std::string& console) {
        console.clear();
        return certificador::ensure_token(
            tys_path, sink_, [&console](const std::string& line) { console += line + "\n"; }, now_);
    }
};

TEST_F(TokenFreshness, PrerequisitesNeedEverySettingAndFile) {
    EXPECT_TRUE(certificador::cert_prerequisites_ready());
    struct Case {
        const char* key;
        const char* value; // nullptr: unset
        bool ready;
    };
    const Case cases[] = {
        {"MAIL_CERTIFICADOR", nullptr, false},
        {"API_KEY_CERTIFICADOR", "", false},
        {"URL_CERTIFICADOR", nullptr, false},
        {"SERVICIO_ID", "", false},
        {"CUIT_REPRESENTANTE", nullptr, false},
        {"CUIT_REPRESENTANTE", "   ", true},
        {"CN", "", false},
        {"CN", " ", true},
        {"CERTIFICADO", "  ", false},
        {"CERTIFICADO", " cert.pem ", true},
        {"LLAVE", "nada.pem", false},
        {"LLAVE", ".", true},
        {"TESTING", "si", false},
        {"TESTING", "no", true},
    };
    for (const auto& c : cases) {
        env_.configure(server_.base_url());
        if (c.value) {
            test_support::set_setting(c.key, c.value);
        } else {
            test_support::unset_setting(c.key);
        }
        EXPECT_EQ(certificador::cert_prerequisites_ready(), c.ready)
            << c.key << "=" << (c.value ? c.value : "(unset)");
    }
}

TEST_F(TokenFreshness, PrerequisitesAndCertifierReadTestingAlike) {
    // Only the testing files exist: every flag word for "yes" picks them, in the check and in
    // the certifier alike.
    write_text("cert_t.pem", "C");
    write_text("key_t.pem", "K");
    std::filesystem::remove("cert.pem");
    std::filesystem::remove("key.pem");
    test_support::set_setting("CN_TESTING", "prueba");
    test_support::set_setting("CERTIFICADO_TESTING", "cert_t.pem");
    test_support::set_setting("LLAVE_TESTING", "key_t.pem");
    for (const char* value : {"si", "on", " true ", "Y"}) {
        test_support::set_setting("TESTING", value);
        EXPECT_TRUE(certificador::cert_prerequisites_ready()) << value;
        try {
            EXPECT_TRUE(certificador::carga_variables_certificador().testing) << value;
        } catch (const common::Error& e) {
            ADD_FAILURE() << value << ": " << e.what();
        }
    }
}

TEST_F(TokenFreshness, StartupWithoutPrerequisitesKeepsAnExpiredFileSilently) {
    write_text("tys.json", expired_);
    test_support::unset_setting("MAIL_CERTIFICADOR");
    std::string console;
    EXPECT_EQ(check("tys.json", console), (TokenCheck{false, "tys.json"}));
    EXPECT_EQ(console, "");
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(read_text("tys.json"), expired_);

    std::filesystem::remove("tys.json");
    EXPECT_EQ(check("tys.json", console), (TokenCheck{false, std::nullopt}));
    EXPECT_EQ(check(std::nullopt, console), (TokenCheck{false, std::nullopt}));
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(TokenFreshness, StartupKeepsValidCredentialsWithoutCalling) {
    write_text("tys.json", fresh_);
    std::string console;
    EXPECT_EQ(check("tys.json", console), (TokenCheck{false, "tys.json"}));
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(console, "");
}

TEST_F(TokenFreshness, StartupRenewsAnExpiredFile) {
    write_text("tys.json", expired_);
    server_.push_answer({200, fresh_, "application/json", {}});
    std::string console;
    EXPECT_EQ(check("tys.json", console), (TokenCheck{true, "tys.json"}));
    EXPECT_EQ(console, "");
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(certificador::read_token_sign_from_file("tys.json").token, "NUEVO");
    EXPECT_THAT(notices_,
                ElementsAre(RecordedNotice{NoticeKind::Information, "Certificador",
                                           "Token y Sign generados y guardados en 'tys.json'."}));
}

TEST_F(TokenFreshness, StartupRenewsWhenTheFileIsMissing) {
    server_.push_answer({200, fresh_, "application/json", {}});
    std::string console;
    EXPECT_EQ(check("tys.json", console), (TokenCheck{true, "tys.json"}));
    EXPECT_TRUE(std::filesystem::exists("tys.json"));
}

TEST_F(TokenFreshness, FailedStartupRenewalPrintsOneLineAndUsesTheExistingFile) {
    // A failed call never counts as a renewal, even with an older file present.
    write_text("tys.json", expired_);
    server_.push_answer({500, "{}", "application/json", {}});
    std::string console;
    EXPECT_EQ(check("tys.json", console), (TokenCheck{false, "tys.json"}));
    EXPECT_EQ(console, "No fue posible refrescar el token al iniciar: El archivo con Token/Sign "
                       "no se pudo generar.\n");
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].title, "Error Certificador");
    EXPECT_EQ(read_text("tys.json"), expired_);

    std::filesystem::remove("tys.json");
    notices_.clear();
    server_.push_answer({200, "<html>", "text/html", {}});
    EXPECT_EQ(check("tys.json", console), (TokenCheck{false, std::nullopt}));
    EXPECT_THAT(console, HasSubstr("no se pudo generar"));
    EXPECT_THAT(notices_, ElementsAre(RecordedNotice{NoticeKind::Error, "Error Certificador",
                                                     "Respuesta no válida (no es JSON): <html>"}));
}

TEST_F(TokenFreshness, StartupWithEmptyTysFileCannotStoreTheAnswer) {
    test_support::set_setting("TYS_FILE", "");
    server_.push_answer({200, fresh_, "application/json", {}});
    std::string console;
    EXPECT_EQ(check(std::nullopt, console), (TokenCheck{false, std::nullopt}));
    EXPECT_THAT(console, ::testing::StartsWith("No fue posible refrescar el token al iniciar: "));
    EXPECT_TRUE(notices_.empty());

    server_.push_answer({503, "", "text/plain", {}});
    EXPECT_EQ(check(std::nullopt, console), (TokenCheck{false, std::nullopt}));
    EXPECT_EQ(console, "No fue posible refrescar el token al iniciar: El archivo con Token/Sign "
                       "no se pudo generar.\n");
}

TEST_F(TokenFreshness, StartupSettingsFailureIsPrinted) {
    // The prerequisites pass (they trim the path) but the certifier reads the path as it
    // stands, so its settings fail.
    write_text("cert_t.pem", "C");
    write_text("key_t.pem", "K");
    test_support::set_setting("TESTING", "si");
    test_support::set_setting("CN_TESTING", "prueba");
    test_support::set_setting("CERTIFICADO_TESTING", " cert_t.pem");
    test_support::set_setting("LLAVE_TESTING", "key_t.pem");
    std::string console;
    EXPECT_EQ(check("tys.json", console), (TokenCheck{false, std::nullopt}));
    EXPECT_EQ(console, "No fue posible refrescar el token al iniciar: No se encontró certificado "
                       "o llave:  cert_t.pem, key_t.pem\n");
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(TokenFreshness, RefreshReturnsTheFileNamedNowByTysFile) {
    test_support::set_setting("TYS_FILE", "nuevo.json");
    server_.push_answer({200, fresh_, "application/json", {}});
    EXPECT_EQ(certificador::refresh_token_and_get_output_path(sink_), "nuevo.json");
    EXPECT_FALSE(std::filesystem::exists("tys.json"));
}

TEST(TestingTysFile, IsTheProductionNameWithPruebasBeforeItsExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"tys.json", "tys_pruebas.json"},
        {"cred/t.v1.json", "cred/t.v1_pruebas.json"},
        {"/home/ana/.quenfa/tys.json", "/home/ana/.quenfa/tys_pruebas.json"},
        {"tys", "tys_pruebas"},
        {"a.b/tys", "a.b/tys_pruebas"},
        {".tys", ".tys_pruebas"},
        {"", ""},
    };
    for (const auto& [production, testing] : cases) {
        EXPECT_EQ(certificador::testing_tys_name(production), testing) << production;
    }
}

TEST_F(TokenFreshness, EachEnvironmentHasItsOwnTysFile) {
    EXPECT_EQ(certificador::capture_tys_path(false), "tys.json");
    EXPECT_EQ(certificador::capture_tys_path(true), "tys_pruebas.json");
    test_support::set_setting("TYS_FILE", " cred.json ");
    EXPECT_EQ(certificador::tys_file_setting(true), " cred_pruebas.json ");
    EXPECT_EQ(certificador::capture_tys_path(true), "cred_pruebas.json");
    test_support::set_setting("TYS_FILE_TESTING", "homologacion.json");
    EXPECT_EQ(certificador::capture_tys_path(true), "homologacion.json");
    EXPECT_EQ(certificador::capture_tys_path(false), "cred.json");
}

TEST_F(TokenFreshness, ARefreshWithTestingOnLeavesTheProductionFileUntouched) {
    write_text("cert_t.pem", "C");
    write_text("key_t.pem", "K");
    test_support::set_setting("CN_TESTING", "prueba");
    test_support::set_setting("CERTIFICADO_TESTING", "cert_t.pem");
    test_support::set_setting("LLAVE_TESTING", "key_t.pem");
    write_text("tys.json", expired_);
    test_support::set_setting("TESTING", "true");
    server_.push_answer({200, fresh_, "application/json", {}});
    EXPECT_EQ(certificador::refresh_token_and_get_output_path(sink_), "tys_pruebas.json");
    EXPECT_EQ(read_text("tys.json"), expired_);
    EXPECT_EQ(certificador::read_token_sign_from_file("tys_pruebas.json").token, "NUEVO");
    EXPECT_THAT(server_.requests().back().query, HasSubstr("&testing=true&"));
    EXPECT_EQ(notices_.back(), (RecordedNotice{NoticeKind::Information, "Certificador",
                                               "Token y Sign de pruebas generados y guardados en "
                                               "'tys_pruebas.json'."}));

    // The start-up check of the testing environment looks at its own file only.
    std::string console;
    write_text("tys_pruebas.json", expired_);
    server_.push_answer({200, fresh_, "application/json", {}});
    EXPECT_EQ(check(certificador::capture_tys_path(true), console),
              (TokenCheck{true, "tys_pruebas.json"}));
    EXPECT_EQ(read_text("tys.json"), expired_);

    // Back in production the production file is the one written.
    test_support::set_setting("TESTING", "false");
    server_.push_answer({200, fresh_, "application/json", {}});
    EXPECT_EQ(certificador::refresh_token_and_get_output_path(sink_), "tys.json");
    EXPECT_EQ(read_text("tys.json"), read_text("tys_pruebas.json"));
}

TEST_F(TokenFreshness, CaptureTysPathTrimsAndTreatsEmptyAsNone) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {nullptr, "tys.json"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {" otro.json ", "otro.json"}};
    for (const auto& [value, path] : cases) {
        if (value) {
            test_support::set_setting("TYS_FILE", value);
        } else {
            test_support::unset_setting("TYS_FILE");
        }
        EXPECT_EQ(certificador::capture_tys_path(), path) << (value ? value : "(unset)");
    }
}

} // namespace
