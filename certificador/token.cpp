// The token checks and refresh declared in certificador/token.h.

#include "certificador/token.h"

#include "certificador/certificador.h"
#include "common/error.h"
#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/text.h"

#include <cctype>
#include <filesystem>
#include <mutex>

namespace certificador {

namespace settings = common::settings;
namespace key = common::settings::key;
using namespace std::chrono;

namespace {

// The fields of an expiry text before they become an instant.
struct Fields {
    // The readers fill these from digits alone, so no value is negative, but one may lie outside
    // the calendar, such as month 13; to_instant checks the ranges. Parts a text leaves out stay
    // 0, which is how a bare date becomes midnight.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    std::optional<int> offset_seconds; // none: no offset written, UTC
};

// A cursor over the text; every read either consumes what it matched or reports false.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}
    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool take(char c) {
        // peek() gives '\0' at the end, so the at_end() test keeps a search for '\0' from stepping
        // past the text.
        if (peek() == c && !at_end()) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Exactly `count` digits.
    bool digits(int count, int& out) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end() || !is_digit(text_[pos_])) {
                // Digits already passed stay consumed and `out` is left untouched. That is enough
                // because a failed read makes the reader drop the whole text, and each reader
                // starts with a Scanner of its own.
                return false;
            }
            value = value * 10 + (text_[pos_++] - '0');
        }
        out = value;
        return true;
    }
    // One or two digits, as many as there are.
    bool one_or_two_digits(int& out) {
        if (at_end() || !is_digit(peek())) {
            return false;
        }
        out = text_[pos_++] - '0';
        if (!at_end() && is_digit(peek())) {
            out = out * 10 + (text_[pos_++] - '0');
        }
        return true;
    }
    // One or more digits read as microseconds; digits beyond `max_digits` fail, except that
    // with max_digits 0 any number of digits is accepted and those past the sixth dropped.
    bool fraction(int max_digits, int& micro) {
        int count = 0;
        int value = 0;
        while (!at_end() && is_digit(peek())) {
            if (count < 6) {
                value = value * 10 + (peek() - '0');
            }
            ++count;
            ++pos_;
        }
        if (count == 0 || (max_digits > 0 && count > max_digits)) {
            return false;
        }
        // Scales a short fraction up to six places: "123" gives 123, and three rounds of the loop
        // make it 123000 microseconds.
        for (int i = count; i < 6; ++i) {
            value *= 10;
        }
        micro = value;
        return true;
    }
    // Skips one UTF-8 character.
    bool skip_character() {
        if (at_end()) {
            return false;
        }
        ++pos_;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so a separator of several bytes
        // is passed as a whole.
        while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) {
            ++pos_;
        }
        return true;
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    std::string_view text_;
    std::size_t pos_ = 0;
};

// "+HH", "+HHMM", "+HH:MM", "+HHMMSS", "+HH:MM:SS" (seconds with an optional fraction when
// `allow_fraction`), or "Z". The colon is used throughout or not at all.
bool read_offset(Scanner& in, bool hours_alone_ok, std::optional<int>& offset) {
    // Nothing is read after the 'Z'; the callers test at_end() themselves to refuse trailing text.
    if (in.take('Z')) {
        offset = 0;
        return true;
    }
    int sign = in.take('+') ? 1 : in.take('-') ? -1 : 0;
    if (sign == 0) {
        return false;
    }
    int hours = 0, minutes = 0, seconds = 0, micro = 0;
    if (!in.digits(2, hours)) {
        return false;
    }
    // Only read_iso allows a bare "+HH". For read_pattern the same text goes on and fails on the
    // missing minutes.
    if (in.at_end() && hours_alone_ok) {
        offset = sign * hours * 3600;
        return hours < 24;
    }
    bool colon = in.take(':');
    if (!in.digits(2, minutes) || minutes > 59) {
        return false;
    }
    if (!in.at_end()) {
        if (colon && !in.take(':')) {
            return false;
        }
        if (!in.digits(2, seconds) || seconds > 59) {
            return false;
        }
        if (in.take('.') && !in.fraction(6, micro)) {
            return false;
        }
    }
    // Minutes and seconds are at most 59 here, so this limits the hours: "+23:59" gives 86340 and
    // passes, "+24:00" gives 86400 and fails.
    int total = hours * 3600 + minutes * 60 + seconds;
    if (total >= 24 * 3600) {
        return false;
    }
    // The sign applies to the whole amount: "-03:30" is -(10800 + 1800) = -12600 seconds.
    offset = sign * total;
    return true;
}

// ISO 8601 date, optionally followed by one separator character and a time with seconds.
std::optional<Fields> read_iso(std::string_view text) {
    Scanner in(text);
    Fields f;
    if (!in.digits(4, f.year)) {
        return std::nullopt;
    }
    // The first dash decides for the second: "2024-05-01" and "20240501" are read, while
    // "2024-0501" and "202405-01" fail.
    bool dashes = in.take('-');
    if (!in.digits(2, f.month) || (dashes && !in.take('-')) || !in.digits(2, f.day)) {
        return std::nullopt;
    }
    if (in.at_end()) {
        return f;
    }
    if (!in.skip_character()) {
        return std::nullopt;
    }
    if (!in.digits(2, f.hour)) {
        return std::nullopt;
    }
    // Colons follow the same all-or-nothing rule, independently of the dashes, so "2024-05-01
    // 102030" is read.
    bool colons = in.take(':');
    if (!in.digits(2, f.minute) || (colons && !in.take(':')) || !in.digits(2, f.second)) {
        return std::nullopt;
    }
    // A comma is taken as the decimal mark too; a mark with no digit after it makes the whole text
    // fail.
    if ((in.take('.') || in.take(',')) && !in.fraction(0, f.micro)) {
        return std::nullopt;
    }
    if (!in.at_end() && !read_offset(in, true, f.offset_seconds)) {
        return std::nullopt;
    }
    if (!in.at_end()) {
        return std::nullopt;
    }
    return f;
}

// "%Y-%m-%dT%H:%M:%S.%f%z" (with_fraction) or "%Y-%m-%dT%H:%M:%S%z", the whole text.
std::optional<Fields> read_pattern(std::string_view text, bool with_fraction) {
    Scanner in(text);
    Fields f;
    // Only the year has a fixed width. The other fields take one or two digits, which lets through
    // texts that read_iso refuses.
    bool ok = in.digits(4, f.year) && in.take('-') && in.one_or_two_digits(f.month) &&
              in.take('-') && in.one_or_two_digits(f.day) && (in.take('T') || in.take('t')) &&
              in.one_or_two_digits(f.hour) && in.take(':') && in.one_or_two_digits(f.minute) &&
              in.take(':') && in.one_or_two_digits(f.second);
    if (ok && with_fraction) {
        ok = in.take('.') && in.fraction(6, f.micro);
    }
    // A text that ends after the seconds or the fraction has neither 'Z' nor a sign, so
    // read_offset fails and the offset is in effect required.
    ok = ok && read_offset(in, false, f.offset_seconds) && in.at_end();
    if (!ok) {
        return std::nullopt;
    }
    return f;
}

// Gives none when the fields name no real date or time, such as 30 February, hour 24 or second 60.
// The offset is subtracted because it says how far local time is ahead of UTC: 10:20:30 with
// -10800 seconds becomes 13:20:30 UTC.
std::optional<Instant> to_instant(const Fields& f) {
    year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                        day{static_cast<unsigned>(f.day)}};
    if (f.year < 1 || !date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) {
        return std::nullopt;
    }
    Instant local = time_point_cast<microseconds>(sys_days(date)) + hours(f.hour) +
                    minutes(f.minute) + seconds(f.second) + microseconds(f.micro);
    return local - seconds(f.offset_seconds.value_or(0));
}

// The error_code overload turns a failed lookup into false instead of an exception. The kind of
// entry is not checked, so a folder counts as existing.
bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

// An absent setting and one set to the empty text are treated alike.
bool present(std::string_view key) {
    auto value = settings::get(key);
    return value && !value->empty();
}

// One mutex for the whole process, built on first use; the language makes that initialization
// thread-safe.
std::mutex& refresh_mutex() {
    static std::mutex m;
    return m;
}

} // namespace

Instant now_utc() {
    // The system clock may tick finer than a microsecond; the cast drops the remainder so the
    // value fits Instant.
    return time_point_cast<microseconds>(system_clock::now());
}

std::optional<std::string> capture_tys_path(bool testing) {
    std::string path(common::text::trim(tys_file_setting(testing)));
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

bool cert_prerequisites_ready() {
    for (const common::settings::Key* required :
         {&key::kMailCertificador, &key::kApiKeyCertificador, &key::kUrlCertificador,
          &key::kServicioId, &key::kCuitRepresentante}) {
        if (!present(required->name)) {
            return false;
        }
    }
    // Read once, so the common name, the certificate and the key are all checked for the same
    // environment.
    bool testing = settings::testing();
    if (!present(testing ? key::kCnTesting.name : key::kCn.name)) {
        return false;
    }
    for (const common::settings::Key* file :
         {testing ? &key::kCertificadoTesting : &key::kCertificado,
          testing ? &key::kLlaveTesting : &key::kLlave}) {
        std::string path(common::text::trim(settings::get(*file)));
        if (!exists(path)) {
            return false;
        }
    }
    return true;
}

Instant parse_expiration(std::string_view text) {
    // The unary + turns each lambda into a plain function pointer, which gives the list a single
    // element type. A text with the right shape but no valid date, such as "2024-02-30", also
    // moves on to the next reader and ends in the exception when none accepts it.
    for (auto reader : {+[](std::string_view t) { return read_iso(t); },
                        +[](std::string_view t) { return read_pattern(t, true); },
                        +[](std::string_view t) { return read_pattern(t, false); }}) {
        if (auto fields = reader(text)) {
            if (auto instant = to_instant(*fields)) {
                return *instant;
            }
        }
    }
    throw common::Error("Fecha de vencimiento no válida: '" + std::string(text) + "'");
}

bool should_refresh_token(const std::optional<std::string>& path, Instant now) {
    if (!path) {
        return true;
    }
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) {
        return true;
    }
    auto size = std::filesystem::file_size(*path, ec);
    // When the size cannot be had, the check moves on and the read below decides.
    if (!ec && size == 0) {
        return true;
    }
    try {
        TokenSign credentials = read_token_sign_from_file(*path);
        // An expiry that is not a JSON text cannot be parsed, whatever its digits say.
        return !credentials.expiration_is_text || now >= parse_expiration(credentials.expiration);
    } catch (const std::exception&) {
        // Failures of the read and of parse_expiration both end here, so a doubtful file leads to
        // a renewal rather than an error.
        return true;
    }
}

bool should_refresh_token(const std::optional<std::string>& path) {
    return should_refresh_token(path, now_utc());
}

std::string refresh_token_and_get_output_path(const common::NoticeSink& notices) {
    // Two refreshes never write the TYS file at the same time.
    std::lock_guard lock(refresh_mutex());
    // The lock is held through the settings read, the certifier call and the file check. A second
    // caller waits and then makes a renewal of its own; nothing here looks again at the expiry.
    // Notices are given under the lock too, so the sink must not start another refresh on the same
    // thread: std::mutex is not recursive.
    CertifierSettings s = carga_variables_certificador();
    // Only a file this call stored counts: one left by an earlier run is not a renewal. A
    // stored file is always at `resultado_json` (an empty TYS_FILE cannot be stored at all).
    if (!certificador(s, notices) || !exists(s.resultado_json)) {
        throw common::Error("El archivo con Token/Sign no se pudo generar.");
    }
    return s.resultado_json;
}

TokenCheck ensure_token(const std::optional<std::string>& tys_path,
                        const common::NoticeSink& notices, const common::ConsoleSink& console,
                        Instant now) {
    // Set only when the file was there before any renewal; it is the answer whenever a renewal is
    // not possible or fails.
    std::optional<std::string> existing;
    if (tys_path && exists(*tys_path)) {
        existing = tys_path;
    }
    if (!cert_prerequisites_ready()) {
        // No renewal is tried without the prerequisites, so the file is answered even if its token
        // has expired.
        return {false, existing};
    }
    // A missing file settles the matter by itself; the expiry is read only when there is a file to
    // read.
    bool renew = !existing || should_refresh_token(tys_path, now);
    if (!renew) {
        return {false, tys_path};
    }
    try {
        // The path comes from the settings loaded during the refresh, so it may differ from
        // `tys_path`.
        return {true, refresh_token_and_get_output_path(notices)};
    } catch (const std::exception& e) {
        // A failed renewal is only reported, so start-up can go on. The path answered next may
        // still hold an expired token, and `renewed` stays false to tell the caller.
        console(std::string("No fue posible refrescar el token al iniciar: ") + e.what());
        return {false, existing};
    }
}

TokenCheck ensure_token(const std::optional<std::string>& tys_path,
                        const common::NoticeSink& notices, const common::ConsoleSink& console) {
    return ensure_token(tys_path, notices, console, now_utc());
}

} // namespace certificador
