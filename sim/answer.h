// What a simulated service answers, and the provider's local time its answers carry.

#pragma once

#include <chrono>
#include <map>
#include <string>

namespace sim {

// Decoded query or form parameters, as cpp-httplib hands them over (same type as
// httplib::Params).
using Params = std::multimap<std::string, std::string>;

// What a service answers to one request.
struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // A few words for the request log line ("comprobante 3-1-12", "rechazada: ..."); never
    // a token, sign, key, certificate or query string.
    std::string detail;
    // For an issued invoice, its line of the issued-invoices log (see ServerOptions::
    // issued_log) without the time stamp; empty for every other answer.
    std::string issued;
};

// {"error": message} with `status`, written readably (UTF-8 as itself).
Answer json_error(int status, const std::string& message);

// Local time of the provider (Argentina, UTC-3 all year).
struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime argentina_time(std::chrono::system_clock::time_point instant);

// "2024-05-01T22:00:00.000-03:00": the certifier's time stamps.
std::string iso_argentina(std::chrono::system_clock::time_point instant);
// "20240501": the invoicing service's dates.
std::string yyyymmdd(std::chrono::system_clock::time_point instant);

} // namespace sim
