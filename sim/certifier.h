// The simulated certifier: login ticket answers and the tokens it hands out per environment.

#pragma once

#include "common/json.h"
#include "sim/answer.h"

#include <chrono>
#include <optional>
#include <random>
#include <string>

namespace sim {

// The members of a login ticket answer.
struct LoginTicket {
    std::string source;
    std::string unique_id; // decimal digits, written as a JSON integer of any length
    std::string generation_time;
    std::string expiration_time;
    std::string token;
    std::string sign;
};

// {"result": result (left out when none), "response_dict": {"loginTicketResponse":
//   {"header": {"source", "uniqueId", "generationTime", "expirationTime"},
//    "credentials": {"token", "sign"}}}}
common::json::Value login_ticket_answer(const LoginTicket& ticket,
                                        const std::optional<common::json::Value>& result);

// Strict standard Base64 (RFC 4648, "=" padding, no line breaks); none when malformed.
std::optional<std::string> base64_decode(std::string_view text);

// A token the simulator hands out is bound to the environment it was asked for: its Base64
// text carries "quenfa-sim|homologacion|" or "quenfa-sim|produccion|" before random bytes.
std::string environment_token(bool testing, std::mt19937_64& random);
// The environment a token of the simulator was handed out for (true: testing); none for a
// token that is not one of them (such tokens are accepted as they are).
std::optional<bool> token_environment(std::string_view token);

// The certifier: the query must carry email, api_key, cuit_representante (11 digits),
// certificado and llave_privada (Base64 of a PEM certificate and of its unencrypted private
// key), servicio_id, testing ("true" or "false") and cn (may be empty). Answers 200 with a
// login ticket generated at `now` that expires 12 hours later (a token bound to the
// environment asked for, see environment_token, and a random sign), or a
// 4xx {"error": ...} in Spanish naming what is wrong.
Answer certify(const Params& query, std::chrono::system_clock::time_point now,
               std::mt19937_64& random);

} // namespace sim
