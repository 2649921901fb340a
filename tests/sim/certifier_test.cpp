// Tests of the simulated certifier.

#include "certificador/certificador.h"
#include "certificador/token.h"
#include "common/text.h"
#include "sim/certificates.h"
#include "sim/certifier.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

namespace json = common::json;
using std::chrono::hours;
using std::chrono::system_clock;

// 2024-05-01 13:00:00 UTC = 10:00 in Argentina.
const system_clock::time_point kNow = system_clock::from_time_t(1714568400);

// A query that is accepted as it stands; tests change one thing at a time so that a refusal has a
// single cause. The name cn must be present but may be empty. Certificate and key come from the
// same pair and travel as Base64 of their PEM text.
sim::Params good_query(const sim::KeyAndCertificate& pair) {
    return {{"email", "ana+x@dominio.com"},
            {"api_key", "clave/api=1"},
            {"cuit_representante", "20123456786"},
            {"certificado", common::text::base64_encode(pair.certificate_pem())},
            {"llave_privada", common::text::base64_encode(pair.key_pem())},
            {"servicio_id", "wsfe"},
            {"testing", "true"},
            {"cn", ""}};
}

class SimCertifier : public test_support::InTempDir {
protected:
    // The test framework builds the fixture anew for each test, so this pair is made again every
    // time.
    sim::KeyAndCertificate pair_ = sim::make_self_signed("Representante inventado");
    // The fixed seed makes runs repeatable, while successive calls within a test still draw
    // different values.
    std::mt19937_64 random_{7};
};

TEST_F(SimCertifier, AnswersATicketTheProgramReadsAndThatExpiresTwelveHoursLater) {
    sim::Answer a = sim::certify(good_query(pair_), kNow, random_);
    // Stops the test on a refusal, whose body has no ticket to read, and prints that body.
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.content_type, "application/json");
    json::Value answer = json::parse(a.body);
    EXPECT_EQ(answer.find("result")->as_bool(), true);

    // The program's own reader finds token, sign and expiry in the stored answer.
    test_support::write_text("tys.json", a.body);
    certificador::TokenSign ts = certificador::read_token_sign_from_file("tys.json");
    EXPECT_FALSE(ts.token.empty());
    EXPECT_FALSE(ts.sign.empty());
    EXPECT_NE(ts.token, ts.sign);
    // Twelve hours after 10:00 local time, written with the Argentine offset of three hours.
    EXPECT_EQ(ts.expiration, "2024-05-01T22:00:00.000-03:00");
    // The parsed expiry is in microseconds, so the expected time is cast to the same unit.
    EXPECT_EQ(certificador::parse_expiration(ts.expiration),
              std::chrono::time_point_cast<std::chrono::microseconds>(kNow + hours(12)));
    const json::Value* header =
        answer.find("response_dict")->find("loginTicketResponse")->find("header");
    EXPECT_EQ(header->find("generationTime")->as_string(), "2024-05-01T10:00:00.000-03:00");

    // No secret in the log detail.
    EXPECT_EQ(a.detail, "homologación, vence 2024-05-01T22:00:00.000-03:00");
    // Every ticket is new.
    sim::Answer b = sim::certify(good_query(pair_), kNow, random_);
    // Query and time are the same as before, so only the random part can make the two answers
    // differ.
    EXPECT_NE(json::parse(b.body), answer);
    // The token is bound to the environment asked for.
    EXPECT_EQ(sim::token_environment(ts.token), true);
    sim::Params production = good_query(pair_);
    // Swapping this one value keeps the rest of the query valid; the token must then report false,
    // for production.
    production.find("testing")->second = "false";
    sim::Answer c = sim::certify(production, kNow, random_);
    test_support::write_text("tys.json", c.body);
    EXPECT_EQ(sim::token_environment(certificador::read_token_sign_from_file("tys.json").token),
              false);
}

TEST_F(SimCertifier, RefusesAQueryThatLacksWhatTheProgramSends) {
    const sim::KeyAndCertificate other = sim::make_self_signed("otro");
    const sim::KeyAndCertificate expired = sim::make_self_signed("vencido", -1);
    struct Case {
        const char* name;
        const char* value; // nullptr: parameter left out
        int status;
        const char* error;
    };
    // Kept in named strings because the cases hold bare pointers into them; a temporary would be
    // gone before the loop runs.
    const std::string other_key = common::text::base64_encode(other.key_pem());
    const std::string expired_cert = common::text::base64_encode(expired.certificate_pem());
    const std::string expired_key = common::text::base64_encode(expired.key_pem());
    const std::string not_pem = common::text::base64_encode("no es un PEM");
    // A malformed parameter gives 400, an unusable certificate or key 401. "20-12345678" has
    // eleven characters but a hyphen, so digits are required and not just the length. "True" is
    // refused because case matters. The last case has a valid key that belongs to another
    // certificate.
    const Case cases[] = {
        {"email", nullptr, 400, "Falta el parámetro email."},
        {"cn", nullptr, 400, "Falta el parámetro cn."},
        {"servicio_id", "", 400, "El parámetro servicio_id está vacío."},
        {"cuit_representante", "2012345678", 400,
         "El parámetro cuit_representante debe tener 11 dígitos."},
        {"cuit_representante", "20-12345678", 400,
         "El parámetro cuit_representante debe tener 11 dígitos."},
        {"testing", "True", 400, "El parámetro testing debe ser \"true\" o \"false\"."},
        {"certificado", "abc", 400, "El parámetro certificado no es Base64 válido."},
        {"llave_privada", "ab=c", 400, "El parámetro llave_privada no es Base64 válido."},
        {"certificado", not_pem.c_str(), 401,
         "Certificado o llave no válidos: el certificado no es un PEM X.509 válido."},
        {"llave_privada", not_pem.c_str(), 401,
         "Certificado o llave no válidos: la llave privada no es un PEM válido (o está "
         "cifrada)."},
        {"llave_privada", other_key.c_str(), 401,
         "Certificado o llave no válidos: la llave privada no corresponde al certificado."},
    };
    for (const Case& c : cases) {
        sim::Params query = good_query(pair_);
        // Removing first serves both kinds of case: without a value the parameter stays out, and
        // with one the insertion is not blocked by the old entry.
        query.erase(c.name);
        if (c.value != nullptr) {
            query.emplace(c.name, c.value);
        }
        sim::Answer a = sim::certify(query, kNow, random_);
        EXPECT_EQ(a.status, c.status) << c.name << "=" << (c.value ? c.value : "(none)");
        EXPECT_EQ(json::parse(a.body).find("error")->as_string(), c.error) << c.name;
    }
    // With nothing given, email is the first parameter missed. The exact body also fixes the
    // indentation of the JSON.
    sim::Params bare;
    EXPECT_EQ(sim::certify(bare, kNow, random_).body,
              "{\n  \"error\": \"Falta el parámetro email.\"\n}");

    // Certificate and key are replaced together, so they match and only the expiry can cause the
    // refusal.
    sim::Params old = good_query(pair_);
    old.erase("certificado");
    old.erase("llave_privada");
    old.emplace("certificado", expired_cert);
    old.emplace("llave_privada", expired_key);
    sim::Answer a = sim::certify(old, kNow, random_);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(json::parse(a.body).find("error")->as_string(),
              "Certificado o llave no válidos: el certificado está vencido.");
}

TEST(SimBase64, DecodesStrictStandardBase64Only) {
    struct Case {
        const char* text;
        // No value means refused, which keeps a failure apart from the empty text that decodes to
        // no bytes.
        std::optional<std::string> bytes;
    };
    // In "TQ==", T is 19 and Q is 16, giving 19 * 4 + 1 = 77, the letter M. Refused are a trailing
    // line end, absent or excess padding, padding before the end, and the hyphen of the URL
    // alphabet.
    const Case cases[] = {
        {"", std::string()},
        {"TQ==", std::string("M")},
        {"TWE=", std::string("Ma")},
        {"TWFu", std::string("Man")},
        {"+/8=", std::string("\xfb\xff")},
        {"TWFu\n", std::nullopt},
        {"TQ", std::nullopt},
        {"T===", std::nullopt},
        {"TQ==TWFu", std::nullopt},
        {"TW=u", std::nullopt},
        {"TW-u", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::base64_decode(c.text), c.bytes) << c.text;
    }
}

} // namespace
