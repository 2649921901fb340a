// The fake certifier declared in tests/support/fake_certifier.h.

#include "tests/support/fake_certifier.h"

#include "common/json.h"
#include "sim/certifier.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>

namespace test_support {

// Scripts a certifier's answers and prepares the settings for asking it. The answer text goes
// through the simulator's own login_ticket_answer, so both give the same shape. CertifierEnv
// starts from cleared settings; configure and, for an HTTPS fake, trust then fill them in, and its
// guard puts the earlier values back at the end.
std::string certifier_answer(const std::string& token, const std::string& sign,
                             const std::string& expiration, const std::string& result) {
    sim::LoginTicket ticket;
    ticket.source = "CN=wsaahomo, O=AFIP, C=AR";
    ticket.unique_id = "98765432109876543210";
    ticket.generation_time = "2024-05-01T10:00:00.000-03:00";
    ticket.expiration_time = expiration;
    ticket.token = token;
    ticket.sign = sign;
    std::optional<common::json::Value> result_value;
    if (!result.empty()) {
        result_value = common::json::parse(result);
    }
    return common::json::write_compact(sim::login_ticket_answer(ticket, result_value));
}

CertifierEnv::CertifierEnv()
    : guard_{"URL_CERTIFICADOR",
             "ENDPOINT_CERTIFICADOR",
             "MAIL_CERTIFICADOR",
             "API_KEY_CERTIFICADOR",
             "SERVICIO_ID",
             "CUIT_REPRESENTANTE",
             "CN",
             "CN_TESTING",
             "CERTIFICADO",
             "LLAVE",
             "CERTIFICADO_TESTING",
             "LLAVE_TESTING",
             "TESTING",
             "TYS_FILE",
             "TYS_FILE_TESTING",
             "CURL_CA_BUNDLE"} {
    // The guard has saved the values by now, since members are built before this body runs. Keep
    // both lists equal: a key only here would stay unset after the test, and one only in the guard
    // would keep its outside value during it.
    for (const char* key :
         {"URL_CERTIFICADOR", "ENDPOINT_CERTIFICADOR", "MAIL_CERTIFICADOR", "API_KEY_CERTIFICADOR",
          "SERVICIO_ID", "CUIT_REPRESENTANTE", "CN", "CN_TESTING", "CERTIFICADO", "LLAVE",
          "CERTIFICADO_TESTING", "LLAVE_TESTING", "TESTING", "TYS_FILE", "TYS_FILE_TESTING",
          "CURL_CA_BUNDLE"}) {
        test_support::unset_setting(key);
    }
}

void CertifierEnv::configure(const std::string& base_url) {
    write_text("cert.pem", kCertBytes);
    write_text("key.pem", kKeyBytes);
    test_support::set_setting("URL_CERTIFICADOR", base_url.c_str());
    // The "+" decodes to a space in a form or query when sent unescaped, so a missing escape shows
    // up as a different address.
    test_support::set_setting("MAIL_CERTIFICADOR", "ana maria+x@dominio.com");
    test_support::set_setting("API_KEY_CERTIFICADOR", "clave/api=1");
    test_support::set_setting("SERVICIO_ID", "wsfe");
    test_support::set_setting("CUIT_REPRESENTANTE", "20123456789");
    test_support::set_setting("CN", "mi certificado");
    test_support::set_setting("CERTIFICADO", "cert.pem");
    test_support::set_setting("LLAVE", "key.pem");
}

void CertifierEnv::trust(const FakeServer& server) {
    test_support::set_setting("CURL_CA_BUNDLE", server.certificate_path().c_str());
}

} // namespace test_support
