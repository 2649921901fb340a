// The certifier call declared in certificador/certificador.h: settings, request, answer and the TYS
// file it writes.

#include "certificador/certificador.h"

#include "common/fs.h"
#include "common/http.h"
#include "common/json.h"
#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/text.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

namespace certificador {

namespace settings = common::settings;
namespace key = common::settings::key;
namespace json = common::json;
using common::NoticeKind;

namespace {

constexpr const char* kErrorTitle = "Error Certificador";
// Counted in decoded characters, not bytes, and applied before credentials are hidden.
constexpr std::size_t kBodyPreviewChars = 300;

// The error_code overload does not throw: a path that cannot be examined counts as absent. A
// directory counts as present.
bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

// The media type's charset parameter, lower case: "text/html; charset=ISO-8859-1" ->
// "iso-8859-1"; "" when none is declared.
std::string declared_charset(const std::string& content_type) {
    std::string lower = common::text::to_lower_ascii(content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos) {
        return {};
    }
    // 8 is the length of "charset=". With `text/html; charset="UTF-8"; x=1` the value goes from
    // `"utf-8"; x=1` to `"utf-8"` and, without its quotes, to `utf-8`. When no ";" follows, find
    // gives npos and substr keeps the rest.
    std::string value = lower.substr(at + 8);
    value = value.substr(0, value.find(';'));
    std::string_view trimmed = common::text::trim(value);
    if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
        trimmed = trimmed.substr(1, trimmed.size() - 2);
    }
    return std::string(trimmed);
}

// The first `limit` characters of a body decoded as text: Latin-1 or Windows-1252 when the
// answer declares it, otherwise UTF-8 with each byte that is not UTF-8 shown as U+FFFD.
std::string body_preview(const std::string& body, const std::string& content_type,
                         std::size_t limit) {
    const std::string charset = declared_charset(content_type);
    const bool latin1 = charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1";
    const bool cp1252 = charset == "windows-1252" || charset == "cp1252";
    std::string text;
    if (latin1 || cp1252) {
        // One byte is one character.
        const std::string_view head = std::string_view(body).substr(0, limit);
        text = latin1 ? common::text::latin1_to_utf8(head) : common::text::to_utf8(head, "cp1252");
    } else {
        // `at` counts bytes and `chars` counts characters, so a two-byte "ñ" uses one unit of the
        // limit and the cut never splits a valid sequence.
        for (std::size_t at = 0, chars = 0; at < body.size() && chars < limit; ++chars) {
            const std::size_t n = common::text::utf8_sequence_length(body, at);
            text += n > 0 ? body.substr(at, n) : std::string("\xEF\xBF\xBD");
            // A length of 0 means no valid sequence starts here; stepping one byte lets decoding
            // resume at the next. Without the minimum of 1 the same byte would be replaced again
            // until the limit was reached.
            at += std::max<std::size_t>(n, 1);
        }
    }
    return text;
}

constexpr const char* kHidden = "***";

// The comparison is exact and case-sensitive. hide_credentials_in_text carries its own lists of
// these names, so a new one must be added there as well.
bool is_credential(std::string_view name) {
    return name == "token" || name == "sign";
}

// The answer with the value of every member named "token" or "sign", at any depth, replaced
// by "***": an answer without "result" may still carry credentials.
json::Value without_credentials(json::Value value) {
    // Works on its own copy, so the caller's answer keeps its values. A credential member is
    // replaced whole even when it holds an object or array: {"a":[{"token":{"x":1},"n":2}]}
    // becomes {"a":[{"token":"***","n":2}]}.
    if (value.is_object()) {
        for (auto& [key, member] : value.as_object()) {
            member = is_credential(key) ? json::Value(kHidden) : without_credentials(member);
        }
    } else if (value.is_array()) {
        for (json::Value& element : value.as_array()) {
            element = without_credentials(element);
        }
    }
    return value;
}

// A text that is not JSON (or is cut short) with credentials hidden where they look like
// JSON members or XML elements: `"token": "abc"` -> `"token": "***"`, `<sign>abc</sign>` ->
// `<sign>***</sign>`. A value cut off by the end of the text is hidden to the end.
std::string hide_credentials_in_text(const std::string& text) {
    // Everything before `pos` has already been copied to `out` or replaced. Each pass finds the
    // nearest marker, JSON or XML, copies the text up to its value, and moves `pos` forward.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t json_at = std::string::npos;
        std::size_t json_len = 0;
        for (const char* name : {"\"token\"", "\"sign\""}) {
            std::size_t at = text.find(name, pos);
            // npos is the largest size_t, so a name that is not found never wins and the earlier
            // of the two found names does.
            if (at < json_at) {
                json_at = at;
                json_len = std::char_traits<char>::length(name);
            }
        }
        std::size_t xml_at = std::string::npos;
        std::string closing;
        for (const char* name : {"token", "sign"}) {
            std::size_t at = text.find(std::string("<") + name + ">", pos);
            if (at < xml_at) {
                xml_at = at;
                closing = std::string("</") + name + ">";
            }
        }
        if (json_at == std::string::npos && xml_at == std::string::npos) {
            break;
        }
        // The two positions cannot be equal here: one marker starts with a quote, the other with
        // "<", and the case of both being npos has left the loop. Taking the nearer one first
        // keeps the output in order.
        if (json_at < xml_at) {
            // "token", blanks, ":", blanks, then a string whose body is hidden.
            std::size_t i = json_at + json_len;
            // Moves i past blanks; true when `expected` stands there.
            auto after_blanks = [&text, &i](char expected) {
                while (i < text.size() && common::text::is_space(text[i])) {
                    ++i;
                }
                return i < text.size() && text[i] == expected;
            };
            bool string_value = after_blanks(':');
            if (string_value) {
                ++i;
                string_value = after_blanks('"');
            }
            // The name is not followed by a string, for example because it is itself a value. The
            // text read so far is copied unchanged, and `i` is already past the name, so the
            // search cannot find it again.
            if (!string_value) {
                out.append(text, pos, i - pos);
                pos = i;
                continue;
            }
            // Copies through the opening quote. The closing quote is left at `pos` for the next
            // pass, so the result keeps both.
            out.append(text, pos, i + 1 - pos);
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') {
                // A backslash takes the next character with it, so the escaped quote in `"a\"b"`
                // does not end the value. If the text ends right after a backslash, `end` goes one
                // past the size, which the min below brings back.
                end += text[end] == '\\' ? 2 : 1;
            }
            out += kHidden;
            pos = std::min(end, text.size());
        } else {
            // The closing tag is one character longer than the opening one: "</token>" has 8 and
            // "<token>" has 7, so this is the first character of the value. The search for the
            // closing tag starts here, and the tag itself is copied by the next pass.
            std::size_t start = xml_at + closing.size() - 1;
            out.append(text, pos, start - pos);
            out += kHidden;
            std::size_t end = text.find(closing, start);
            pos = end == std::string::npos ? text.size() : end;
        }
    }
    // Copies what follows the last marker, or the whole text when there was none.
    out.append(text, std::min(pos, text.size()));
    return out;
}

// A string is returned without its JSON quotes; another kind of value becomes its compact JSON
// text, so the number 15 gives "15".
std::string value_text(const json::Value& value) {
    return value.is_string() ? value.as_string() : json::write_compact(value);
}

// The member `key` of `object`, which must be an object (`where` names it for the message).
const json::Value& member(const json::Value& object, const std::string& key,
                          const std::string& where, const std::string& path) {
    // A parent of the wrong kind and an absent member raise different exceptions. A member that is
    // present but null is returned like another value. The reference points into `object`, which
    // must outlive it.
    if (!object.is_object()) {
        throw TysFileError("El archivo " + path + " no es válido: '" + where +
                           "' no es un objeto JSON.");
    }
    const json::Value* found = object.find(key);
    if (found == nullptr) {
        throw MissingMemberError(key, path);
    }
    return *found;
}

} // namespace

// Puts the suffix before the extension of the last path component: "dir/tys.json" is split into
// "dir/tys" and ".json" around it. An empty name stays empty, so an unset production file does not
// produce a file named by the suffix alone.
std::string testing_tys_name(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    const std::size_t slash = name.rfind('/');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = name.rfind('.');
    // No extension: no dot in the last component, or only a leading one (".tys").
    if (dot == std::string_view::npos || dot <= start) {
        // A dot in a folder name also ends up here: in "a.b/tys" the dot is at 1 and the last
        // component starts at 4. Setting `dot` to the size leaves the second part empty, so the
        // suffix goes at the end.
        dot = name.size();
    }
    return std::string(name.substr(0, dot)) + kTestingTysSuffix + std::string(name.substr(dot));
}

std::string tys_file_setting(bool testing) {
    std::string production = settings::get(key::kTysFile);
    if (!testing) {
        return production;
    }
    // An explicit testing file takes precedence; otherwise the name is derived from the production
    // one, so the two environments differ by the suffix.
    return settings::get(key::kTysFileTesting.name).value_or(testing_tys_name(production));
}

CertifierSettings carga_variables_certificador() {
    // The .env file is loaded before the first setting is read, since the environment chosen next
    // and the values after it may come from it.
    settings::load_env_file(false);
    CertifierSettings out;
    out.testing = settings::testing();

    std::string base = settings::get(key::kUrlCertificador);
    if (base.empty()) {
        throw common::Error("Falta la variable URL_CERTIFICADOR en .env");
    }
    // Trailing slashes are removed but none is added, so the endpoint setting brings its own:
    // "host//" with "/x" gives "host/x".
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    out.url = base + settings::get(key::kEndpointCertificador);
    // Settings asked for by name stay optional and are not checked here; build_certifier_query
    // sends an unset one as an empty value. The URL, certificate and key are the ones whose
    // absence throws.
    out.mail = settings::get(key::kMailCertificador.name);
    out.api_key = settings::get(key::kApiKeyCertificador.name);
    out.servicio_id = settings::get(key::kServicioId.name);
    out.cuit_representante = settings::get(key::kCuitRepresentante.name);
    // The testing flag selects the name, certificate, key and result file together, and is also
    // sent in the query. A setting added per environment should follow the same flag.
    out.cn = settings::get(out.testing ? key::kCnTesting.name : key::kCn.name);
    std::string cert_path =
        settings::get(out.testing ? key::kCertificadoTesting : key::kCertificado);
    std::string key_path = settings::get(out.testing ? key::kLlaveTesting : key::kLlave);
    // Both paths are checked before either file is read, so one message can name the pair.
    if (!exists(cert_path) || !exists(key_path)) {
        throw common::Error("No se encontró certificado o llave: " + cert_path + ", " + key_path);
    }
    out.certificado_b64 = common::text::base64_encode(common::fs::read_regular_file(cert_path));
    out.llave_b64 = common::text::base64_encode(common::fs::read_regular_file(key_path));
    // The file of the environment the certifier is asked for: a testing token never lands in
    // the production file.
    out.resultado_json = tys_file_setting(out.testing);
    return out;
}

std::string build_certifier_query(const CertifierSettings& s) {
    // The parameters are sent in this order, with unset ones present but empty.
    const std::pair<const char*, std::string> params[] = {
        {"email", s.mail.value_or("")},
        {"api_key", s.api_key.value_or("")},
        {"cuit_representante", s.cuit_representante.value_or("")},
        {"certificado", s.certificado_b64},
        {"llave_privada", s.llave_b64},
        {"servicio_id", s.servicio_id.value_or("")},
        {"testing", s.testing ? "true" : "false"},
        {"cn", s.cn.value_or("")},
    };
    std::string query;
    for (const auto& [name, value] : params) {
        if (!query.empty()) {
            query += '&';
        }
        query += name;
        query += '=';
        // Base64 text can contain "+", "/" and "=", and an unencoded "+" would be read as a blank
        // in form data. The names are plain literals and need no encoding.
        query += common::http::form_encode(value);
    }
    return query;
}

// Meant for statuses from 400 to 599, the range certificador passes. Codes without their own text
// are split at 500: 418 reads as a rejected request and 599 as a service error.
std::string certifier_status_text(long status) {
    const char* meaning = nullptr;
    switch (status) {
    case 400:
        meaning = "pedido rechazado; revise los datos del certificador en la configuración";
        break;
    case 401:
    case 403:
        meaning = "acceso denegado; revise MAIL_CERTIFICADOR, API_KEY_CERTIFICADOR y el "
                  "certificado";
        break;
    case 404:
        meaning = "dirección no encontrada; revise URL_CERTIFICADOR y ENDPOINT_CERTIFICADOR";
        break;
    case 408:
    case 504:
        meaning = "el servicio tardó demasiado; intente de nuevo en unos minutos";
        break;
    case 429:
        meaning = "demasiados pedidos; espere unos minutos e intente de nuevo";
        break;
    case 500:
        meaning = "error interno del servicio; intente de nuevo más tarde";
        break;
    case 502:
    case 503:
        meaning = "servicio no disponible; intente de nuevo en unos minutos";
        break;
    default:
        meaning = status < 500 ? "pedido rechazado; revise la configuración del certificador"
                               : "error del servicio; intente de nuevo más tarde";
        break;
    }
    return "el certificador respondió " + std::to_string(status) + ": " + meaning;
}

// Returns true only after the file is written. A connection failure, an error status, a body that
// is not JSON or a missing result is reported through `notices` and returns false; an answer that
// is not an object, or an empty file name, throws common::Error. Callers need to handle both
// routes.
bool certificador(const CertifierSettings& s, const common::NoticeSink& notices) {
    common::http::Request request;
    // The "?" is added here, so the configured address and endpoint must not already contain a
    // query.
    request.url = s.url + "?" + build_certifier_query(s);
    request.headers = {{"Accept", "application/json"}};
    request.connect_timeout_seconds = kTimeoutSeconds;
    request.timeout_seconds = kTimeoutSeconds;

    common::http::Response response;
    try {
        common::http::Client client;
        response = client.post(request);
    } catch (const common::http::TransportError& e) {
        notices(NoticeKind::Error, kErrorTitle, std::string("Error de conexión: ") + e.what());
        return false;
    }
    // Other statuses, redirects included, go on to the parser and are judged by their body.
    if (response.status >= 400 && response.status < 600) {
        notices(NoticeKind::Error, kErrorTitle, certifier_status_text(response.status));
        return false;
    }

    json::Value answer;
    try {
        answer = json::parse(response.body);
    } catch (const json::ParseError&) {
        // The body is decoded and cut first and hidden afterwards, so a credential split by the
        // cut is still recognised as running to the end of the text.
        notices(NoticeKind::Error, kErrorTitle,
                "Respuesta no válida (no es JSON): " +
                    hide_credentials_in_text(
                        body_preview(response.body, response.content_type, kBodyPreviewChars)));
        return false;
    }
    if (!answer.is_object()) {
        throw common::Error("La respuesta del certificador no es un objeto JSON.");
    }
    const json::Value* result = answer.find("result");
    // A null result counts as no result, so a file from an earlier call is not overwritten by a
    // failed answer.
    if (result == nullptr || result->is_null()) {
        notices(NoticeKind::Error, kErrorTitle,
                "Error en respuesta del servidor:\n" +
                    json::write_indented(without_credentials(answer), 2));
        return false;
    }
    if (s.resultado_json.empty()) {
        throw common::Error(
            "No se pudo escribir el archivo con Token/Sign: TYS_FILE no nombra ningún archivo.");
    }
    // The whole answer is stored, not just "result": read_token_sign_from_text looks for
    // "response_dict" at the top level. The file holds the token and sign, hence the owner-only
    // mode.
    common::fs::write_file_atomic(s.resultado_json, json::write_indented(answer, 4),
                                  common::fs::Mode::OwnerOnly);
    notices(NoticeKind::Information, "Certificador",
            s.testing
                ? "Token y Sign de pruebas generados y guardados en '" + s.resultado_json + "'."
                : std::string("Token y Sign generados y guardados en 'tys.json'."));
    return true;
}

// Derives from TysFileError, so a handler for that type also catches it; a handler that needs to
// know which member is absent must come first.
MissingMemberError::MissingMemberError(const std::string& member, const std::string& path)
    : TysFileError("Falta el miembro '" + member + "' en el archivo " + path + "."),
      member_(member) {}

TokenSign read_token_sign_from_file(const std::string& path) {
    std::string bytes;
    try {
        bytes = common::fs::read_regular_file(path);
    } catch (const common::Error& e) {
        // A file that cannot be read is raised as the same type as one whose members are wrong,
        // with the original message kept.
        throw TysFileError(e.what());
    }
    return read_token_sign_from_text(bytes, path);
}

// `path` is used only in messages; nothing is opened here, so the bytes can come from elsewhere.
TokenSign read_token_sign_from_text(std::string_view bytes, const std::string& path) {
    // Checked before parsing, so a file in another encoding gets its own message instead of a JSON
    // error.
    if (!common::text::is_valid_utf8(bytes)) {
        throw TysFileError("El archivo " + path + " no está codificado en UTF-8.");
    }
    json::Value document;
    try {
        document = json::parse(bytes);
    } catch (const json::ParseError& e) {
        throw NotJsonError("El archivo " + path + " no contiene JSON válido: " + e.what());
    }
    // Each step passes its parent's name as `where`, so the message says which level is not an
    // object. The references point into `document`, and the strings are copied to `out` before it
    // goes out of scope.
    const json::Value& response_dict = member(document, "response_dict", "(documento)", path);
    const json::Value& ticket = member(response_dict, "loginTicketResponse", "response_dict", path);
    const json::Value& credentials = member(ticket, "credentials", "loginTicketResponse", path);
    // The first two levels were already checked above, so what can newly fail in this walk is the
    // "header" member. Missing credentials are therefore reported before a missing header.
    const json::Value& header =
        member(member(member(document, "response_dict", "(documento)", path), "loginTicketResponse",
                      "response_dict", path),
               "header", "loginTicketResponse", path);
    TokenSign out;
    out.token = value_text(member(credentials, "token", "credentials", path));
    out.sign = value_text(member(credentials, "sign", "credentials", path));
    const json::Value& expiration = member(header, "expirationTime", "header", path);
    out.expiration = value_text(expiration);
    // value_text erases the difference between 15 and "15"; this flag keeps it, so a caller can
    // tell whether the expiration was a JSON string.
    out.expiration_is_text = expiration.is_string();
    return out;
}

} // namespace certificador
