// The simulated certifier declared in sim/certifier.h.

#include "sim/certifier.h"

#include "common/text.h"
#include "sim/certificates.h"

#include <array>
#include <cctype>

namespace sim {

namespace json = common::json;

// Builds the answer from the innermost objects outwards, moving each finished one into its parent.
// An empty `result` leaves the member out altogether instead of writing it as null.
json::Value login_ticket_answer(const LoginTicket& ticket,
                                const std::optional<json::Value>& result) {
    json::Object header;
    header.set("source", ticket.source);
    // Written from its digits, not through a numeric type: certify draws ids up to 4000000000,
    // more than a signed 32-bit integer holds.
    header.set("uniqueId", json::Value::integer_text(ticket.unique_id));
    header.set("generationTime", ticket.generation_time);
    header.set("expirationTime", ticket.expiration_time);
    json::Object credentials;
    credentials.set("token", ticket.token);
    credentials.set("sign", ticket.sign);
    json::Object login;
    login.set("header", std::move(header));
    login.set("credentials", std::move(credentials));
    json::Object dict;
    dict.set("loginTicketResponse", std::move(login));
    json::Object answer;
    if (result) {
        answer.set("result", *result);
    }
    answer.set("response_dict", std::move(dict));
    return json::Value(std::move(answer));
}

// Works on groups of four characters, each giving 24 bits and so one to three bytes. Empty text
// decodes to an empty string, not to none, so callers that need content must check for it
// themselves.
std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::array<int, 4> v{};
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group. Elsewhere "=" falls
            // through to value(), which gives -1 and rejects the text.
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            // Once a "=" has been seen nothing but "=" may follow, so "TQ=A" is refused.
            if (pad > 0 || (v[k] = value(c)) < 0) {
                return std::nullopt;
            }
        }
        // For "TQ==" the values are 19, 16, 0, 0 and the bits 0x4D0000. The top byte is "M", and
        // the two pads drop the other two bytes.
        const unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<char>(bits >> 16 & 0xff));
        if (pad < 2)
            out.push_back(static_cast<char>(bits >> 8 & 0xff));
        if (pad < 1)
            out.push_back(static_cast<char>(bits & 0xff));
    }
    return out;
}

namespace {

std::string random_base64(std::mt19937_64& random, std::size_t bytes) {
    std::string raw;
    for (std::size_t i = 0; i < bytes; ++i) {
        raw.push_back(static_cast<char>(random() & 0xff));
    }
    return common::text::base64_encode(raw);
}

bool all_digits(const std::string& s) {
    for (char c : s) {
        // isdigit is undefined for negative values, and the bytes of UTF-8 text can be negative as
        // plain char, hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return !s.empty();
}

// token_environment looks for these marks at the start of the decoded token, so changing one means
// tokens handed out earlier are no longer recognised.
constexpr std::string_view kTestingMark = "quenfa-sim|homologacion|";
constexpr std::string_view kProductionMark = "quenfa-sim|produccion|";

} // namespace

std::string environment_token(bool testing, std::mt19937_64& random) {
    std::string raw(testing ? kTestingMark : kProductionMark);
    // The marks are 24 and 22 bytes long; with 72 random bytes they make 96 or 94, and both come
    // to 128 Base64 characters.
    for (int i = 0; i < 72; ++i) {
        raw.push_back(static_cast<char>(random() & 0xff));
    }
    return common::text::base64_encode(raw);
}

std::optional<bool> token_environment(std::string_view token) {
    std::optional<std::string> raw = base64_decode(token);
    if (!raw) {
        return std::nullopt;
    }
    // rfind with position 0 can match only at the start, so a mark further inside the random bytes
    // does not count.
    if (raw->rfind(kTestingMark, 0) == 0) {
        return true;
    }
    if (raw->rfind(kProductionMark, 0) == 0) {
        return false;
    }
    return std::nullopt;
}

Answer certify(const Params& query, std::chrono::system_clock::time_point now,
               std::mt19937_64& random) {
    static const char* const kNames[] = {
        "email",   "api_key", "cuit_representante", "certificado", "llave_privada", "servicio_id",
        "testing", "cn"};
    // All names are checked before any value is used, so the find(...)->second reads below cannot
    // meet end(). The first missing or empty parameter in this order is the one reported.
    for (const char* name : kNames) {
        auto it = query.find(name);
        if (it == query.end()) {
            return json_error(400, std::string("Falta el parámetro ") + name + ".");
        }
        if (it->second.empty() && std::string_view(name) != "cn") {
            return json_error(400, std::string("El parámetro ") + name + " está vacío.");
        }
    }
    const std::string& cuit = query.find("cuit_representante")->second;
    if (cuit.size() != 11 || !all_digits(cuit)) {
        return json_error(400, "El parámetro cuit_representante debe tener 11 dígitos.");
    }
    const std::string& testing = query.find("testing")->second;
    if (testing != "true" && testing != "false") {
        return json_error(400, "El parámetro testing debe ser \"true\" o \"false\".");
    }
    // The decoded bytes are PEM text, which pem_problem judges: malformed Base64 answers 400, an
    // unusable certificate or key 401.
    std::optional<std::string> certificate = base64_decode(query.find("certificado")->second);
    if (!certificate) {
        return json_error(400, "El parámetro certificado no es Base64 válido.");
    }
    std::optional<std::string> key = base64_decode(query.find("llave_privada")->second);
    if (!key) {
        return json_error(400, "El parámetro llave_privada no es Base64 válido.");
    }
    if (std::optional<std::string> problem = pem_problem(*certificate, *key)) {
        return json_error(401, "Certificado o llave no válidos: " + *problem + ".");
    }

    LoginTicket ticket;
    ticket.source = "CN=quenfa-sim, O=Simulador Quenfa, C=AR";
    // The id, the token and the sign draw from `random` in this order, so a generator with a fixed
    // seed repeats the same ticket. Reordering them changes what that seed yields.
    ticket.unique_id = std::to_string(1 + random() % 4000000000ULL);
    ticket.generation_time = iso_argentina(now);
    ticket.expiration_time = iso_argentina(now + std::chrono::hours(12));
    ticket.token = environment_token(testing == "true", random);
    // 48 bytes encode to exactly 64 characters, with no padding.
    ticket.sign = random_base64(random, 48);
    Answer answer;
    answer.body = json::write_indented(login_ticket_answer(ticket, json::Value(true)), 2);
    answer.detail = std::string(testing == "true" ? "homologación" : "producción") + ", vence " +
                    ticket.expiration_time;
    return answer;
}

} // namespace sim
