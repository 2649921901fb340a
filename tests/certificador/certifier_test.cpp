// Tests of the certifier call against a fake certifier.

#include "certificador/certificador.h"
#include "certificador/token.h"
#include "common/error.h"
#include "common/settings.h"
#include "common/text.h"
#include "tests/support/fake_certifier.h"
#include "tests/support/fake_server.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using certificador::CertifierSettings;
using common::NoticeKind;
using test_support::CannedAnswer;
using test_support::certifier_answer;
using test_support::CertifierEnv;
using test_support::FakeServer;
using test_support::read_text;
using test_support::RecordedNotice;
using test_support::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The values set by CertifierEnv, form-encoded: a blank becomes +, so a real plus sign has to be
// %2B. The base64 values need the same care, since a bare + in them would be read back as a blank
// and corrupt the certificate or the key. The whole text is compared, so the order of the
// parameters counts too.
constexpr const char* kQuery =
    "email=ana+maria%2Bx%40dominio.com&api_key=clave%2Fapi%3D1&cuit_representante=20123456789"
    "&certificado=Q0VSVCD7%2Fw%3D%3D&llave_privada=S0VZIH4%2BPw%3D%3D&servicio_id=wsfe"
    "&testing=false&cn=mi+certificado";

// The last argument becomes the value of "result", as the layout below shows.
const std::string kAnswer =
    certifier_answer("TOKEN+/=", "SIGN==", "2024-05-01T22:00:00.000-03:00", "true");

// kAnswer in the 4-blank indented layout, as the TYS file must hold it.
constexpr const char* kAnswerIndented4 = R"({
    "result": true,
    "response_dict": {
        "loginTicketResponse": {
            "header": {
                "source": "CN=wsaahomo, O=AFIP, C=AR",
                "uniqueId": 98765432109876543210,
                "generationTime": "2024-05-01T10:00:00.000-03:00",
                "expirationTime": "2024-05-01T22:00:00.000-03:00"
            },
            "credentials": {
                "token": "TOKEN+/=",
                "sign": "SIGN=="
            }
        }
    }
})";

const RecordedNotice kStoredNotice{NoticeKind::Information, "Certificador",
                                   "Token y Sign generados y guardados en 'tys.json'."};

class Certifier : public test_support::InTempDir {
protected:
    CertifierEnv env_;
    FakeServer server_;
    std::vector<RecordedNotice> notices_;
    // Capturing `this` is sound because googletest builds a new fixture for each test and never
    // copies or moves it.
    common::NoticeSink sink_ = [this](NoticeKind kind, const std::string& title,
                                      const std::string& text) {
        notices_.push_back({kind, title, text});
    };

    // Every test starts from complete settings that point at its own server, then changes just
    // what it is about.
    void SetUp() override { env_.configure(server_.base_url()); }

    // One certifier call answered with `answer`; returns whether it stored the TYS file.
    bool call_with(CannedAnswer answer) {
        // The answer is queued before the call, which blocks until it gets one. The settings are
        // read anew each time, so a test can change them between calls. Exceptions pass through to
        // the test.
        server_.push_answer(std::move(answer));
        return certificador::certificador(certificador::carga_variables_certificador(), sink_);
    }
};

TEST_F(Certifier, SendsTheFormEncodedQueryWithAcceptHeaderAndEmptyBody) {
    CertifierSettings s = certificador::carga_variables_certificador();
    // The same text is checked here as built and below as received, which shows that nothing on
    // the way encodes it a second time or reorders it.
    EXPECT_EQ(certificador::build_certifier_query(s), kQuery);

    server_.push_answer({200, kAnswer, "application/json", {}});
    EXPECT_TRUE(certificador::certificador(s, sink_));

    auto received = server_.requests();
    // Must stop the test on a mismatch, since received[0] is read below.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/api/v1/token_sign/");
    EXPECT_EQ(received[0].query, kQuery);
    // param() gives the decoded value, so this compares plain base64, without the percent escapes
    // seen in kQuery.
    EXPECT_EQ(received[0].param("certificado"),
              common::text::base64_encode(CertifierEnv::kCertBytes));
    EXPECT_EQ(received[0].header("Accept"), "application/json");
    // All the data travels in the query, so the POST carries no body.
    EXPECT_EQ(received[0].body, "");
}

TEST_F(Certifier, AbsentValuesAreSentEmpty) {
    // One value is unset and the other is set to empty text. Both keep their name in the query
    // with nothing after the equals sign; neither parameter is left out.
    test_support::unset_setting("MAIL_CERTIFICADOR");
    test_support::set_setting("CN", "");
    CertifierSettings s = certificador::carga_variables_certificador();
    std::string query = certificador::build_certifier_query(s);
    EXPECT_THAT(query, ::testing::StartsWith("email=&api_key="));
    EXPECT_THAT(query, ::testing::EndsWith("&testing=false&cn="));
}

TEST_F(Certifier, BuildsTheAddressFromBaseAndEndpoint) {
    struct Case {
        const char* base;
        const char* endpoint; // nullptr: unset
        std::string url;
    };
    const Case cases[] = {
        {"https://cert.example//", nullptr, "https://cert.example/api/v1/token_sign/"},
        {"https://cert.example", nullptr, "https://cert.example/api/v1/token_sign/"},
        {"https://cert.example/", "token", "https://cert.exampletoken"},
        {"https://cert.example/base///", "/otro", "https://cert.example/base/otro"},
        {"https://cert.example", "", "https://cert.example"},
    };
    for (const auto& c : cases) {
        test_support::set_setting("URL_CERTIFICADOR", c.base);
        if (c.endpoint) {
            test_support::set_setting("ENDPOINT_CERTIFICADOR", c.endpoint);
        } else {
            // Settings last from one case to the next, so clearing this one keeps the cases
            // independent of their order in the table.
            test_support::unset_setting("ENDPOINT_CERTIFICADOR");
        }
        EXPECT_EQ(certificador::carga_variables_certificador().url, c.url) << c.base;
    }
}

// The certifier reads TESTING by the flag words the window's box and the token check use: a
// box that says testing never refreshes with the production certificate.
TEST_F(Certifier, TestingIsReadByTheOneFlagRule) {
    // Testing has its own name, certificate and key. Their contents differ from the production
    // ones, so the checks on cn and certificado_b64 show which set was chosen and not just what
    // the flag says.
    write_text("cert_t.pem", "TESTCERT");
    write_text("key_t.pem", "TESTKEY");
    test_support::set_setting("CN_TESTING", "cn prueba");
    test_support::set_setting("CERTIFICADO_TESTING", "cert_t.pem");
    test_support::set_setting("LLAVE_TESTING", "key_t.pem");
    struct Case {
        const char* value;
        bool testing;
    };
    // Letter case and surrounding blanks do not count: "TRUE" and " true " both mean testing.
    // Empty text and unknown words such as "quizás" mean production.
    const Case cases[] = {{"si", true},  {"Y", true},      {"on", true},  {" true ", true},
                          {"1", true},   {"TRUE", true},   {"yes", true}, {"s", true},
                          {"no", false}, {"False", false}, {"", false},   {"quizás", false}};
    for (const auto& c : cases) {
        test_support::set_setting("TESTING", c.value);
        CertifierSettings s = certificador::carga_variables_certificador();
        EXPECT_EQ(s.testing, c.testing) << c.value;
        EXPECT_EQ(s.cn, c.testing ? "cn prueba" : "mi certificado") << c.value;
        EXPECT_EQ(s.certificado_b64,
                  common::text::base64_encode(c.testing ? "TESTCERT" : CertifierEnv::kCertBytes))
            << c.value;
        // The & on both sides pins the whole parameter, so a longer value that merely starts with
        // "true" would not match.
        EXPECT_THAT(certificador::build_certifier_query(s),
                    HasSubstr(c.testing ? "&testing=true&" : "&testing=false&"))
            << c.value;
    }
    // Unset is a case of its own beside the empty text above, and it also means production.
    test_support::unset_setting("TESTING");
    EXPECT_FALSE(certificador::carga_variables_certificador().testing);
}

TEST_F(Certifier, MissingAddressOrFilesFailBeforeAnyCall) {
    struct Case {
        const char* key;
        const char* value; // nullptr: unset
        std::string message;
    };
    // The message quotes the settings as they are. An unset CERTIFICADO leaves nothing before the
    // comma. " key.pem" is not trimmed, so it names a file that does not exist, and the message
    // shows two blanks: one after the comma and one from the value.
    const Case cases[] = {
        {"URL_CERTIFICADOR", nullptr, "Falta la variable URL_CERTIFICADOR en .env"},
        {"URL_CERTIFICADOR", "", "Falta la variable URL_CERTIFICADOR en .env"},
        {"CERTIFICADO", nullptr, "No se encontró certificado o llave: , key.pem"},
        {"CERTIFICADO", "nada.pem", "No se encontró certificado o llave: nada.pem, key.pem"},
        {"LLAVE", " key.pem", "No se encontró certificado o llave: cert.pem,  key.pem"},
    };
    for (const auto& c : cases) {
        // Puts back what the previous case changed or removed, so that just one setting is wrong
        // at a time.
        env_.configure(server_.base_url());
        if (c.value) {
            test_support::set_setting(c.key, c.value);
        } else {
            test_support::unset_setting(c.key);
        }
        try {
            certificador::carga_variables_certificador();
            // Reached only when nothing was thrown; without it a case that loads normally would
            // pass unnoticed.
            ADD_FAILURE() << "no failure for " << c.key;
        } catch (const common::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Certifier, LoadsSettingsFileWithoutOverride) {
    test_support::unset_setting("SERVICIO_ID");
    // SERVICIO_ID is unset, so its value comes from this file. CN already has a value, which wins
    // over the one written here.
    write_text(".env", "SERVICIO_ID=desde_archivo\nCN=otro nombre\n");
    CertifierSettings s = certificador::carga_variables_certificador();
    EXPECT_EQ(s.servicio_id, "desde_archivo");
    EXPECT_EQ(s.cn, "mi certificado");
    EXPECT_EQ(s.resultado_json, "tys.json");
}

TEST_F(Certifier, StoresTheWholeAnswerOwnerOnlyInTheIndentedLayout) {
    write_text("tys.json", std::string(5000, 'x')); // an older, longer file is replaced whole
    EXPECT_TRUE(call_with({200, kAnswer, "application/json", {}}));
    // "uniqueId" has twenty digits and is greater than 2^64 - 1, which is 18446744073709551615.
    // Reading it into a 64-bit integer or a double would lose digits, so this check also shows
    // that numbers are kept exactly.
    EXPECT_EQ(read_text("tys.json"), kAnswerIndented4);
    // The file existed before the call, so the owner-only mode must hold for a replaced file and
    // not just for a newly created one.
    EXPECT_EQ(test_support::file_mode("tys.json"), 0600u);
    EXPECT_THAT(notices_, ElementsAre(kStoredNotice));
}

TEST_F(Certifier, StoredAnswerKeepsOrderTextAndNumbers) {
    // The body comes in compact form, and only the blanks between its parts may change. Members
    // keep their order instead of being sorted, ñ and / are not turned into escapes, and 1 and 2.5
    // keep their form. Empty objects and lists stay on one line as {} and [].
    EXPECT_TRUE(call_with({200,
                           "{\"result\":0,\"mensaje\":\"ñandú \\\"ok\\\"\\n/\",\"vacío\":{},"
                           "\"lista\":[1,2.5,[]],\"z\":null}",
                           "application/json",
                           {}}));
    EXPECT_EQ(read_text("tys.json"), "{\n"
                                     "    \"result\": 0,\n"
                                     "    \"mensaje\": \"ñandú \\\"ok\\\"\\n/\",\n"
                                     "    \"vacío\": {},\n"
                                     "    \"lista\": [\n"
                                     "        1,\n"
                                     "        2.5,\n"
                                     "        []\n"
                                     "    ],\n"
                                     "    \"z\": null\n"
                                     "}");
}

TEST_F(Certifier, PresentResultOfAnyValueIsStored) {
    // Values that many languages treat as false still count as a result. What matters is that the
    // member is there and is not null, which the next test covers.
    for (const char* result : {"false", "0", "\"\"", "{}"}) {
        // Removed on each pass, so that the file found below was written by this answer and not by
        // the one before.
        std::filesystem::remove("tys.json");
        notices_.clear();
        std::string body = std::string("{\"result\": ") + result + "}";
        EXPECT_TRUE(call_with({200, body, "application/json", {}})) << result;
        EXPECT_TRUE(std::filesystem::exists("tys.json")) << result;
        EXPECT_THAT(notices_, ElementsAre(kStoredNotice)) << result;
    }
}

TEST_F(Certifier, NullOrMissingResultShowsTheAnswerIndentedByTwo) {
    // The layout on screen uses two blanks a level, unlike the four of the stored file. A null
    // "result" and a missing one are handled alike: the whole answer is shown so the user can see
    // the reason it gives.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"result\": null, \"detalle\": {\"codigo\": 7, \"msg\": \"sin permiso\"}}",
         "Error en respuesta del servidor:\n{\n  \"result\": null,\n  \"detalle\": {\n"
         "    \"codigo\": 7,\n    \"msg\": \"sin permiso\"\n  }\n}"},
        {"{\"error\": [\"a\"]}", "Error en respuesta del servidor:\n{\n  \"error\": [\n"
                                 "    \"a\"\n  ]\n}"},
    };
    // Stands for credentials stored earlier: a rejected answer must leave them as they were.
    write_text("tys.json", "anterior");
    for (const auto& [body, text] : cases) {
        notices_.clear();
        EXPECT_FALSE(call_with({200, body, "application/json", {}}));
        EXPECT_THAT(notices_,
                    ElementsAre(RecordedNotice{NoticeKind::Error, "Error Certificador", text}));
    }
    EXPECT_EQ(read_text("tys.json"), "anterior");
}

TEST_F(Certifier, AnswerShownInANoticeHidesTokenAndSign) {
    // An answer without "result" may still carry credentials: they never reach the screen.
    const std::string body =
        R"({"error": "vencido", "credentials": {"token": "SECRETO", "sign": {"v": "FIRMA"}},)"
        R"( "lista": [{"token": 12}], "tokens": "se ve"})";
    EXPECT_FALSE(call_with({200, body, "application/json", {}}));
    EXPECT_THAT(notices_, ElementsAre(RecordedNotice{NoticeKind::Error, "Error Certificador",
                                                     "Error en respuesta del servidor:\n{\n"
                                                     "  \"error\": \"vencido\",\n"
                                                     "  \"credentials\": {\n"
                                                     "    \"token\": \"***\",\n"
                                                     "    \"sign\": \"***\"\n"
                                                     "  },\n"
                                                     "  \"lista\": [\n"
                                                     "    {\n"
                                                     "      \"token\": \"***\"\n"
                                                     "    }\n"
                                                     "  ],\n"
                                                     "  \"tokens\": \"se ve\"\n"
                                                     "}"}));
}

TEST_F(Certifier, BodyThatIsNotJsonHidesWhatLooksLikeTokenAndSign) {
    // These bodies cannot be parsed, so masking goes by the look of the text. In the first, the
    // escaped quote does not end the value, and FIRMA\"X is hidden whole. A value or tag that is
    // never closed is hidden up to the end. The third body has 6 + 260 + 10 + 23 = 299 characters,
    // one below the limit of 300, so the secret goes by masking and not by the cut. In the last,
    // no quoted value follows a name and its colon, so nothing changes.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"token": "SECRETO", "sign":"FIRMA\"X", "otro": "a")",
         R"({"token": "***", "sign":"***", "otro": "a")"},
        {"<credentials><token>SECRETO</token><sign>FIRMA</sign></credentials>",
         "<credentials><token>***</token><sign>***</sign></credentials>"},
        {"texto " + std::string(260, '.') + R"("token": "SECRETO_LARGO_QUE_SIGUE)",
         "texto " + std::string(260, '.') + R"("token": "***)"},
        {"<token>SIN CIERRE", "<token>***"},
        {R"("token" sin valor, "sign": 5)", R"("token" sin valor, "sign": 5)"},
    };
    for (const auto& [body, shown] : cases) {
        notices_.clear();
        EXPECT_FALSE(call_with({200, body, "text/plain", {}}));
        EXPECT_THAT(notices_,
                    ElementsAre(RecordedNotice{NoticeKind::Error, "Error Certificador",
                                               "Respuesta no válida (no es JSON): " + shown}))
            << body;
    }
}

TEST_F(Certifier, NonJsonBodyIsShownCutToThreeHundredCharacters) {
    // The limit counts characters, not bytes. Each ñ takes two bytes in UTF-8, so the 1000
    // characters fill 1500 bytes and the first 300 fill 450. A cut at 300 bytes would keep just
    // 200 characters.
    std::string long_body;
    for (int i = 0; i < 1000; ++i) {
        long_body += (i % 2 == 0) ? "ñ" : "a";
    }
    std::string first300;
    for (int i = 0; i < 300; ++i) {
        first300 += (i % 2 == 0) ? "ñ" : "a";
    }
    // The charset of the content type decides how bytes are read before they are shown. Byte 0x80
    // is € in windows-1252 but the control character U+0080 in ISO-8859-1, written C2 80 in UTF-8.
    // Byte 0x81 has no character in windows-1252, and 0xFF is not valid UTF-8, which is how text
    // without a charset is read here; both appear as U+FFFD, the bytes EF BF BD.
    const std::pair<CannedAnswer, std::string> cases[] = {
        {{200, long_body, "text/html; charset=utf-8", {}}, first300},
        {{200, "<html>Mantenimiento</html>", "text/html", {}}, "<html>Mantenimiento</html>"},
        {{200, "", "text/plain", {}}, ""},
        {{200, "caf\xe9", "text/plain; charset=ISO-8859-1", {}}, "café"},
        {{200, "\x80 caf\xe9 \x93x\x94 \x81", "text/html; charset=windows-1252", {}},
         "€ café “x” \xef\xbf\xbd"},
        {{200, "\x80", "text/plain; charset=ISO-8859-1", {}}, "\xc2\x80"},
        {{200, "x\xff", "text/plain", {}}, "x\xef\xbf\xbd"},
    };
    for (const auto& [answer, shown] : cases) {
        notices_.clear();
        EXPECT_FALSE(call_with(answer));
        EXPECT_THAT(notices_,
                    ElementsAre(RecordedNotice{NoticeKind::Error, "Error Certificador",
                                               "Respuesta no válida (no es JSON): " + shown}));
    }
    EXPECT_FALSE(std::filesystem::exists("tys.json"));
}

TEST_F(Certifier, ErrorStatusSaysWhatTheCertifierAnsweredWithoutTheAddress) {
    // Some statuses have a hint of their own. 418 and 599 stand for the rest: the first gets the
    // general text for a rejected request and the second the one for a failing service.
    const std::pair<int, std::string> cases[] = {
        {503, "el certificador respondió 503: servicio no disponible; intente de nuevo en unos "
              "minutos"},
        {502, "el certificador respondió 502: servicio no disponible; intente de nuevo en unos "
              "minutos"},
        {500, "el certificador respondió 500: error interno del servicio; intente de nuevo más "
              "tarde"},
        {401, "el certificador respondió 401: acceso denegado; revise MAIL_CERTIFICADOR, "
              "API_KEY_CERTIFICADOR y el certificado"},
        {404, "el certificador respondió 404: dirección no encontrada; revise URL_CERTIFICADOR y "
              "ENDPOINT_CERTIFICADOR"},
        {418, "el certificador respondió 418: pedido rechazado; revise la configuración del "
              "certificador"},
        {599, "el certificador respondió 599: error del servicio; intente de nuevo más tarde"},
    };
    for (const auto& [status, text] : cases) {
        notices_.clear();
        // The body is a complete, valid answer, yet it is not stored: the status alone decides,
        // before the content counts.
        EXPECT_FALSE(call_with({status, kAnswer, "application/json", {}}));
        EXPECT_THAT(notices_,
                    ElementsAre(RecordedNotice{NoticeKind::Error, "Error Certificador", text}));
    }
    EXPECT_FALSE(std::filesystem::exists("tys.json"));
}

TEST_F(Certifier, ErrorStatusNamesNoPartOfTheAddress) {
    std::string base = server_.base_url(); // "http://127.0.0.1:<port>"
    test_support::set_setting("URL_CERTIFICADOR",
                              ("http://usuario:secreto@" + base.substr(7)).c_str());
    EXPECT_FALSE(call_with({401, kAnswer, "application/json", {}}));
    ASSERT_EQ(notices_.size(), 1u);
    // The question mark would betray the start of the query, and "clave" the API key inside it.
    for (const std::string& part :
         {std::string("127.0.0.1"), std::string("secreto"), std::string("usuario"),
          std::string("?"), std::string("clave")}) {
        EXPECT_THAT(notices_[0].text, Not(HasSubstr(part)));
    }
}

TEST_F(Certifier, JsonThatIsNotAnObjectFailsWithoutNotice) {
    // All four are valid JSON, so they do not take the path of a body that cannot be parsed. That
    // path returns false with a notice; these throw and leave the telling to the caller.
    for (const char* body : {"[1, 2]", "\"texto\"", "3", "null"}) {
        EXPECT_THROW(call_with({200, body, "application/json", {}}), common::Error) << body;
    }
    EXPECT_TRUE(notices_.empty());
    EXPECT_FALSE(std::filesystem::exists("tys.json"));
}

TEST_F(Certifier, WritesTheFileNamedByTysFileButNamesTysJsonInTheNotice) {
    test_support::set_setting("TYS_FILE", "credenciales.json");
    EXPECT_TRUE(call_with({200, kAnswer, "application/json", {}}));
    EXPECT_EQ(read_text("credenciales.json"), kAnswerIndented4);
    // The setting replaces the default name; the answer is not written in both places.
    EXPECT_FALSE(std::filesystem::exists("tys.json"));
    EXPECT_THAT(notices_, ElementsAre(kStoredNotice));
}

TEST_F(Certifier, EmptyTysFileFailsToWriteWithoutNotice) {
    // An empty name is not replaced by a default one. The call gets its answer, then fails to
    // write it, and the error reaches the caller instead of becoming a notice.
    test_support::set_setting("TYS_FILE", "");
    EXPECT_THROW(call_with({200, kAnswer, "application/json", {}}), common::Error);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(Certifier, RefusedConnectionIsAConnectionError) {
    int closed_port;
    {
        // This server lives only inside the block. It leaves behind the number of a port where
        // nothing listens any more, so a connection to it is refused.
        FakeServer gone;
        closed_port = gone.port();
    }
    test_support::set_setting("URL_CERTIFICADOR",
                              ("http://127.0.0.1:" + std::to_string(closed_port)).c_str());
    // Called directly and not through call_with, which would queue an answer on a server that is
    // never asked.
    EXPECT_FALSE(certificador::certificador(certificador::carga_variables_certificador(), sink_));
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_THAT(notices_[0].text, ::testing::StartsWith("Error de conexión: "));
    // The encoded private key in kQuery starts with these letters, so this shows that the key does
    // not slip into the message.
    EXPECT_THAT(notices_[0].text, Not(HasSubstr("S0VZ")));
}

class CertifierOverTls : public test_support::InTempDir {
protected:
    CertifierEnv env_;
    // TLS is chosen when the server is built, so these tests need a fixture of their own.
    FakeServer server_{FakeServer::Tls::On};
    std::vector<RecordedNotice> notices_;
    common::NoticeSink sink_ = [this](NoticeKind kind, const std::string& title,
                                      const std::string& text) {
        notices_.push_back({kind, title, text});
    };
    void SetUp() override { env_.configure(server_.base_url()); }
};

TEST_F(CertifierOverTls, TrustedCertificateStoresTheAnswer) {
    // Must come before the call: the next test shows that the server's certificate is refused when
    // the settings name a different authority.
    env_.trust(server_);
    server_.push_answer({200, kAnswer, "application/json", {}});
    EXPECT_TRUE(certificador::certificador(certificador::carga_variables_certificador(), sink_));
    EXPECT_EQ(read_text("tys.json"), kAnswerIndented4);
    EXPECT_THAT(notices_, ElementsAre(kStoredNotice));
}

TEST_F(CertifierOverTls, UntrustedCertificateIsAConnectionErrorWithoutTheQuery) {
    test_support::write_unrelated_certificate("otra-ca.pem");
    // The bundle file exists, so the refusal comes from checking the server's certificate and not
    // from a file that cannot be found.
    test_support::set_setting("CURL_CA_BUNDLE", "otra-ca.pem");
    server_.push_answer({200, kAnswer, "application/json", {}});
    EXPECT_FALSE(certificador::certificador(certificador::carga_variables_certificador(), sink_));
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].kind, NoticeKind::Error);
    EXPECT_EQ(notices_[0].title, "Error Certificador");
    EXPECT_THAT(notices_[0].text, ::testing::StartsWith("Error de conexión: "));
    // Unlike the messages for an error status, this one does name the address, but it stops before
    // the query.
    EXPECT_THAT(notices_[0].text, HasSubstr(server_.base_url() + "/api/v1/token_sign/"));
    // Q0VSVCD7 and S0VZIH4 are how the encoded certificate and key begin in kQuery; the others are
    // names or values from the same query.
    for (const char* secret : {"?", "clave", "api_key", "Q0VSVCD7", "S0VZIH4", "llave_privada"}) {
        EXPECT_THAT(notices_[0].text, Not(HasSubstr(secret)));
    }
    // The TLS handshake fails before any HTTP is sent, so the query with the key never leaves the
    // program, although an answer was waiting.
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists("tys.json"));
}

// --- reading the TYS file -------------------------------------------------------------

enum class Outcome { Ok, Missing, NotJson, Other };

TEST(ReadTokenSign, TellsMissingMembersBadJsonAndWrongKindsApart) {
    // Has to live to the end of the test, since the files below are written and read by relative
    // names.
    test_support::TempDir dir;
    struct Case {
        std::string name;
        std::string content;
        Outcome outcome;
        std::string member; // for Missing
    };
    const std::string good = certifier_answer("tok", "sig", "2024-05-01T22:00:00.000-03:00", "");
    // When several members are missing, the order of the lookups decides which one is named:
    // credentials, header, token, then expirationTime. So "no_header_no_token" reports the header.
    // A list in place of an object is Other, not Missing. A byte order mark makes good content
    // NotJson, while well-formed JSON with a byte that is not UTF-8 is Other.
    const Case cases[] = {
        {"good", good, Outcome::Ok, ""},
        {"no_result_needed",
         R"({"response_dict":{"loginTicketResponse":{"credentials":{"sign":"s","token":"t"},)"
         R"("header":{"expirationTime":"x"}}}})",
         Outcome::Ok, ""},
        {"no_response_dict", R"({"result": true})", Outcome::Missing, "response_dict"},
        {"no_ticket", R"({"response_dict": {}})", Outcome::Missing, "loginTicketResponse"},
        {"no_credentials_no_header", R"({"response_dict":{"loginTicketResponse":{}}})",
         Outcome::Missing, "credentials"},
        {"no_header_no_token",
         R"({"response_dict":{"loginTicketResponse":{"credentials":{"sign":"s"}}}})",
         Outcome::Missing, "header"},
        {"no_token",
         R"({"response_dict":{"loginTicketResponse":{"credentials":{"sign":"s"},)"
         R"("header":{}}}})",
         Outcome::Missing, "token"},
        {"no_expiration",
         R"({"response_dict":{"loginTicketResponse":{"credentials":{"sign":"s","token":"t"},)"
         R"("header":{}}}})",
         Outcome::Missing, "expirationTime"},
        {"credentials_array",
         R"({"response_dict":{"loginTicketResponse":{"credentials":[],"header":{}}}})",
         Outcome::Other, ""},
        {"top_array", "[1]", Outcome::Other, ""},
        {"not_json", "token=abc", Outcome::NotJson, ""},
        {"empty", "", Outcome::NotJson, ""},
        {"bom", "\xEF\xBB\xBF" + good, Outcome::NotJson, ""},
        {"latin1", "{\"a\": \"caf\xe9\"}", Outcome::Other, ""},
    };
    for (const auto& c : cases) {
        write_text(c.name + ".json", c.content);
        Outcome got = Outcome::Ok;
        std::string member;
        // The first handler that matches wins, so the general TysFileError comes last and catches
        // just what the two specific ones did not take. When nothing is thrown, `got` stays Ok.
        try {
            certificador::read_token_sign_from_file(c.name + ".json");
        } catch (const certificador::MissingMemberError& e) {
            got = Outcome::Missing;
            member = e.member();
        } catch (const certificador::NotJsonError&) {
            got = Outcome::NotJson;
        } catch (const certificador::TysFileError&) {
            got = Outcome::Other;
        }
        EXPECT_EQ(got, c.outcome) << c.name;
        EXPECT_EQ(member, c.member) << c.name;
    }
    // The first case of the loop wrote this file, and no later case uses the same name.
    auto values = certificador::read_token_sign_from_file("good.json");
    EXPECT_EQ(values.token, "tok");
    EXPECT_EQ(values.sign, "sig");
    EXPECT_EQ(values.expiration, "2024-05-01T22:00:00.000-03:00");
    EXPECT_THROW(certificador::read_token_sign_from_file("no-existe.json"),
                 certificador::TysFileError);
}

TEST(ReadTokenSign, FileThatIsNotARegularFileFailsAtOnceWithItsReason) {
    test_support::TempDir dir;
    std::filesystem::create_directory("carpeta.json");
    // The mode lets the owner read the pipe, so a failure cannot be put down to missing
    // permission.
    ASSERT_EQ(::mkfifo("tuberia.json", 0600), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"carpeta.json", "No se pudo leer el archivo carpeta.json: es una carpeta, no un archivo"},
        // Opening a pipe without a writer used to block forever.
        {"tuberia.json",
         "No se pudo leer el archivo tuberia.json: es una tubería, no un archivo común"},
    };
    for (const auto& [path, reason] : cases) {
        try {
            certificador::read_token_sign_from_file(path);
            // Reached only when the read returned normally, which would mean that the path was
            // taken for a usable file.
            ADD_FAILURE() << path << " was read";
        } catch (const certificador::MissingMemberError&) {
            ADD_FAILURE() << path;
        } catch (const certificador::NotJsonError&) {
            ADD_FAILURE() << path;
        } catch (const certificador::TysFileError& e) {
            EXPECT_STREQ(e.what(), reason);
        }
        // A file that cannot be read counts as one that needs a refresh: the function returns true
        // and does not pass the read error on.
        EXPECT_TRUE(certificador::should_refresh_token(std::string(path))) << path;
    }
}

} // namespace
