// The certifier call that gets a token and sign, its settings, and where each environment's TYS
// file lives.

#pragma once

#include "common/error.h"
#include "common/notices.h"
#include "common/setting_keys.h"

#include <optional>
#include <string>
#include <string_view>

namespace certificador {

inline constexpr const char* kTestingTysSuffix = "_pruebas";
inline constexpr long kTimeoutSeconds = 30;

// The certifier's inputs, in the order of `certificador`'s parameters.
struct CertifierSettings {
    std::string url; // URL_CERTIFICADOR without trailing "/" + ENDPOINT_CERTIFICADOR
    std::optional<std::string> mail;
    std::optional<std::string> api_key;
    std::optional<std::string> servicio_id;
    std::optional<std::string> cn;
    std::string certificado_b64;
    std::string llave_b64;
    std::optional<std::string> cuit_representante;
    bool testing = false;
    // The TYS file of the environment asked for (tys_file_setting(testing)), may be empty.
    std::string resultado_json{common::settings::key::kTysFile.default_value};
};

// Each environment keeps its credentials in a TYS file of its own, so a testing token never
// replaces a production one. `name` with "_pruebas" before the extension of its last
// component: "tys.json" -> "tys_pruebas.json", "cred/t.v1.json" -> "cred/t.v1_pruebas.json",
// "tys" -> "tys_pruebas"; "" stays "".
std::string testing_tys_name(std::string_view name);

// The TYS file of an environment as the settings name it now, not trimmed: production
// TYS_FILE (default "tys.json"); testing TYS_FILE_TESTING when present, else
// testing_tys_name(TYS_FILE) (default "tys_pruebas.json").
std::string tys_file_setting(bool testing);

// Reads the certifier settings afresh (after loading `.env` without override) and the
// certificate and key files as Base64. Throws common::Error with "Falta la variable
// URL_CERTIFICADOR en .env", "No se encontró certificado o llave: {cert}, {key}", or the
// file's read failure.
CertifierSettings carga_variables_certificador();

// The form-encoded query: email, api_key, cuit_representante, certificado, llave_privada,
// servicio_id, testing ("true"/"false"), cn, in that order; an absent value is sent empty.
std::string build_certifier_query(const CertifierSettings& settings);

// The error notice's text for an answer with an error status, in plain words and without the
// address: "el certificador respondió 503: servicio no disponible; intente de nuevo en unos
// minutos".
std::string certifier_status_text(long status);

// One call to the certifier service. Shows exactly one notice through `notices` when it
// returns (a testing token's notice names its file: "Token y Sign de pruebas generados y
// guardados en '{file}'."); returns true when this call stored the TYS file at `resultado_json`
// (the answer in the 4-blank indented layout, owner-only, replaced atomically). Throws
// common::Error without a notice when the answer is JSON but not an object, or the file cannot be
// written.
bool certificador(const CertifierSettings& settings, const common::NoticeSink& notices);

struct TokenSign {
    std::string token;
    std::string sign;
    std::string expiration;         // expirationTime as text
    bool expiration_is_text = true; // false when the member held a number, object, ...
};

// Failures of read_token_sign_from_file. Callers tell the kinds apart:
// - MissingMemberError: a member of the path is absent (member() names it);
// - NotJsonError: the text is UTF-8 but not JSON (a byte order mark counts as not JSON);
// - TysFileError: the file cannot be read, is not UTF-8, or a step is not an object.
class TysFileError : public common::Error {
public:
    using common::Error::Error;
};

class MissingMemberError : public TysFileError {
public:
    MissingMemberError(const std::string& member, const std::string& path);
    const std::string& member() const { return member_; }

private:
    std::string member_;
};

class NotJsonError : public TysFileError {
public:
    using TysFileError::TysFileError;
};

// Token, sign and expiry from a file shaped like the certifier's answer:
// response_dict.loginTicketResponse.credentials.{token,sign} and
// response_dict.loginTicketResponse.header.expirationTime. Values that are not JSON texts are
// given in their compact JSON form.
// A folder, a pipe or a device fails at once (TysFileError) instead of blocking.
TokenSign read_token_sign_from_file(const std::string& path);
// The same over the file's bytes; `path` only names the file in the failure texts.
TokenSign read_token_sign_from_text(std::string_view bytes, const std::string& path);

} // namespace certificador
