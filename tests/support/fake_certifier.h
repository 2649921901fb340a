// A fake certifier on loopback with scripted answers.

#pragma once

#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"

#include <string>

namespace test_support {

// A certifier answer shaped like the service's: "result" (raw JSON text, e.g. "true", "null";
// empty leaves the member out), then response_dict.loginTicketResponse with header
// (source, uniqueId, generationTime, expirationTime) and credentials (token, sign).
std::string certifier_answer(const std::string& token, const std::string& sign,
                             const std::string& expiration, const std::string& result = "true");

// Every setting the certifier and the token check read, saved on construction, cleared, and
// restored on destruction (with CURL_CA_BUNDLE).
class CertifierEnv {
public:
    CertifierEnv();

    // Complete production settings pointing at `base_url` (as URL_CERTIFICADOR), with the
    // certificate and key written to "cert.pem" and "key.pem" in the working directory
    // (their bytes are kCertBytes and kKeyBytes). TESTING and TYS_FILE stay unset.
    void configure(const std::string& base_url);
    // Trusts `server`'s certificate through CURL_CA_BUNDLE (HTTPS fakes).
    void trust(const FakeServer& server);

    static constexpr const char* kCertBytes = "CERT \xfb\xff";
    static constexpr const char* kKeyBytes = "KEY ~>?";

private:
    EnvGuard guard_;
};

} // namespace test_support
