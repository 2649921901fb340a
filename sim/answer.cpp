// The answer helpers and the provider's local time declared in sim/answer.h.

#include "sim/answer.h"

#include "common/json.h"

#include <cstdio>
#include <ctime>

namespace sim {

Answer json_error(int status, const std::string& message) {
    common::json::Object o;
    o.set("error", message);
    Answer a;
    a.status = status;
    a.body = common::json::write_indented(common::json::Value(std::move(o)), 2);
    a.detail = message;
    return a;
}

LocalTime argentina_time(std::chrono::system_clock::time_point instant) {
    const std::time_t t = std::chrono::system_clock::to_time_t(instant - std::chrono::hours(3));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string iso_argentina(std::chrono::system_clock::time_point instant) {
    const LocalTime l = argentina_time(instant);
    // Room for any int in every field: the optimiser's truncation check (-Wformat-truncation
    // at -O2 and above) cannot know the fields are calendar values.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000-03:00", l.year, l.month,
                  l.day, l.hour, l.minute, l.second);
    return text;
}

std::string yyyymmdd(std::chrono::system_clock::time_point instant) {
    const LocalTime l = argentina_time(instant);
    char text[48]; // room for any int in every field, as above
    std::snprintf(text, sizeof text, "%04d%02d%02d", l.year, l.month, l.day);
    return text;
}

} // namespace sim
