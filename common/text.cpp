// The text helpers declared in common/text.h (iconv for the encodings).

#include "common/text.h"

#include "common/error.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

namespace common::text {

// Checks, trims, measures and converts texts held as raw bytes, with UTF-8 as the common form.
// What counts as strict UTF-8 is decided in utf8_sequence_length, and decoding, validation,
// excerpts and the helpers for mixed or cut texts build on its answer. The encoding path starts at
// repair_encoding, which hands back valid input and sends the rest to to_utf8, where an iconv
// descriptor is drained through a buffer. The functions share no mutable state. Those that return
// a string_view point into the caller's bytes, which must outlive the result.
std::string join_list(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) {
        // Reads 0 past the end, so b0 can be taken before the range check below and a cut sequence
        // needs no separate bounds test.
        return static_cast<unsigned char>(pos + i < s.size() ? s[pos + i] : 0);
    };
    auto cont = [&](std::size_t i) { return pos + i < s.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char b0 = byte(0);
    if (pos >= s.size()) {
        return 0;
    }
    if (b0 < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only spell code points below 0x80, which fit
    // in one byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char b1 = byte(1);
        // After 0xE0 a second byte below 0xA0 would give a value under U+0800; after 0xED one from
        // 0xA0 up would give U+D800 to U+DFFF.
        if (!cont(1) || !cont(2) || (b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) {
            return 0; // cut, overlong or a surrogate
        }
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char b1 = byte(1);
        if (!cont(1) || !cont(2) || !cont(3) || (b0 == 0xF0 && b1 < 0x90) ||
            (b0 == 0xF4 && b1 >= 0x90)) {
            return 0; // cut, overlong or beyond U+10FFFF
        }
        return 4;
    }
    // Reached by bytes that cannot lead: continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF.
    return 0;
}

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
    const std::size_t n = utf8_sequence_length(s, pos);
    if (n == 0) {
        return std::nullopt;
    }
    // Indexed by sequence length, to keep only the payload bits of the lead byte. Slot 0 is a
    // placeholder, since length 0 has already returned.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(s[pos]) & kLeadMask[n];
    for (std::size_t i = 1; i < n; ++i) {
        // Each continuation byte adds six bits: for C3 A9, 0x03 shifted by six is 0xC0, and 0x29
        // makes it 0xE9.
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    }
    pos += n;
    return cp;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII runs are the common case: take eight bytes at a time.
        while (pos + 8 <= bytes.size()) {
            std::uint64_t word;
            // Copying avoids the alignment and aliasing trouble of reading the text through an
            // integer pointer.
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            // The mask holds the top bit of each of the eight bytes, so the test gives the same
            // answer in either byte order.
            if (word & 0x8080808080808080ULL) {
                break;
            }
            pos += 8;
        }
        // The inner loop may use up the text, as with 16 ASCII bytes. Going on would get length 0
        // at the end and reject a valid text.
        if (pos == bytes.size()) {
            break;
        }
        const std::size_t n = utf8_sequence_length(bytes, pos);
        if (n == 0) {
            return false;
        }
        pos += n;
    }
    return true;
}

std::string excerpt(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < text.size(); ++chars) {
        // Tested only while bytes remain, so a text of exactly max_chars comes back whole, without
        // the dots.
        if (chars == max_chars) {
            return std::string(text.substr(0, pos)) + "...";
        }
        const std::size_t n = utf8_sequence_length(text, pos);
        // A byte that begins no strict sequence counts as one character; stepping over it keeps
        // the loop moving.
        pos += n == 0 ? 1 : n;
    }
    return std::string(text);
}

std::string_view strip_bom(std::string_view text) {
    if (text.starts_with(kUtf8Bom)) {
        text.remove_prefix(kUtf8Bom.size());
    }
    return text;
}

std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t cr = text.find('\r', start);
        if (cr == std::string_view::npos) {
            out.append(text.substr(start));
            return out;
        }
        out.append(text.substr(start, cr - start));
        out += '\n';
        start = cr + 1;
        // The line feed is already written, so the one after a carriage return is skipped: "\r\n"
        // gives one line end, "\r\r\n" gives two.
        if (start < text.size() && text[start] == '\n') {
            ++start;
        }
    }
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

namespace {

// Length of the white space character that begins (or, `backwards`, ends) `s`; 0 if none.
std::size_t space_at(std::string_view s, bool backwards) {
    static constexpr std::array<std::string_view, 19> kWide = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
        "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    if (s.empty()) {
        return 0;
    }
    unsigned char c = static_cast<unsigned char>(backwards ? s.back() : s.front());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
        return 1;
    }
    for (std::string_view w : kWide) {
        // Whole sequences are compared, at either end, so trimming a valid text never leaves part
        // of a character behind.
        if (backwards ? s.ends_with(w) : s.starts_with(w)) {
            return w.size();
        }
    }
    return 0;
}

} // namespace

std::string_view trim_unicode(std::string_view s) {
    // Stops at length 0, which space_at also returns for an empty view, so an all-blank text ends
    // as an empty one.
    while (std::size_t n = space_at(s, false)) {
        s.remove_prefix(n);
    }
    while (std::size_t n = space_at(s, true)) {
        s.remove_suffix(n);
    }
    return s;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only ASCII letters change; the bytes of multi-byte characters pass through, so "SÍ"
        // becomes "sÍ".
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Picks the shortest form by range and does not check cp, so surrogates are the caller's concern.
// U+00F1 takes the two-byte branch: 0xC0 | 3 is C3 and 0x80 | 0x31 is B1.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over. The missing bits stay zero and "=" fills the group: "M"
    // gives "TQ==", "Ma" gives "TWE=".
    if (i < bytes.size()) {
        uint32_t v = uint32_t{b[i]} << 16;
        if (i + 1 < bytes.size()) {
            v |= uint32_t{b[i + 1]} << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char c : bytes) {
        // Without the cast, a byte from 0x80 up could be a negative char and turn into a huge code
        // point.
        append_utf8(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string utf8_else_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t n = utf8_sequence_length(bytes, pos);
        if (n == 0) {
            append_utf8(out, static_cast<unsigned char>(bytes[pos]));
            // Moves one byte only, so a valid sequence right after a stray byte is still found: FF
            // C3 A9 gives "ÿé".
            ++pos;
        } else {
            out.append(bytes, pos, n);
            pos += n;
        }
    }
    return out;
}

std::size_t utf8_whole_length(std::string_view bytes) {
    // A sequence is at most 4 bytes: a cut one starts within the last 3.
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    // The comparison comes before the decrement, so the body sees size - 1 down to from, and an
    // empty text skips the loop.
    for (std::size_t start = bytes.size(); start-- > from;) {
        const auto lead = static_cast<unsigned char>(bytes[start]);
        if ((lead & 0xC0) == 0x80) {
            continue; // a continuation byte: the sequence starts further back
        }
        // Judged by the lead byte alone; impossible leads such as 0xFF also get a length here and
        // are ruled out by the completion test below.
        const std::size_t wanted = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const std::size_t present = bytes.size() - start;
        if (present >= wanted) {
            return bytes.size();
        }
        // Cut when some completion of it would be a strict sequence: the lowest and the
        // highest continuation bytes cover the limits on the second byte.
        for (char filler : {'\x80', '\xBF'}) {
            // Both fillers are needed: a lone E0 is strict only when completed with BF, a lone ED
            // only with 80.
            std::string completed(bytes.substr(start));
            completed.append(wanted - present, filler);
            if (utf8_sequence_length(completed, 0) == wanted) {
                return start;
            }
        }
        // No completion fits, so these bytes are not a cut sequence and stay in the length.
        return bytes.size();
    }
    return bytes.size();
}

namespace {

struct IconvCloser {
    // Closes the descriptor on every way out of to_utf8, exceptions included.
    void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvPtr = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A descriptor from `encoding` to UTF-8, or null. "latin-1" is not a glibc name but
// "latin1" is, and "iso8859_15" becomes "iso8859-15": the spellings are tried in turn.
IconvPtr open_decoder(const std::string& encoding) {
    // An empty name would mean the locale's encoding, "//" suffixes change the conversion.
    if (encoding.empty() || encoding.find('/') != std::string::npos) {
        return nullptr;
    }
    std::string dashed = encoding;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    std::string bare;
    std::copy_if(encoding.begin(), encoding.end(), std::back_inserter(bare),
                 [](char c) { return c != '_' && c != '-'; });
    for (const std::string& name : {encoding, dashed, bare}) {
        iconv_t cd = iconv_open("UTF-8", name.c_str());
        // iconv_open reports failure as -1, not null, so the result is checked before the smart
        // pointer owns it.
        if (cd != reinterpret_cast<iconv_t>(-1)) {
            return IconvPtr(cd);
        }
    }
    return nullptr;
}

} // namespace

std::string to_utf8(std::string_view bytes, const std::string& encoding) {
    IconvPtr decoder = open_decoder(encoding);
    if (!decoder) {
        throw Error("Codificación desconocida: \"" + encoding +
                    "\" (JSON_FILE_FALLBACK_ENCODING).");
    }
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    std::vector<char> buffer(std::size_t{64} * 1024);
    auto drain = [&](char* out_ptr) {
        out.append(buffer.data(), static_cast<std::size_t>(out_ptr - buffer.data()));
    };
    // iconv's input pointer is not const-qualified, though it never writes through it.
    std::string input(bytes);
    char* in = input.data();
    std::size_t in_left = input.size();
    while (in_left > 0) {
        char* out_ptr = buffer.data();
        std::size_t out_left = buffer.size();
        std::size_t done = iconv(decoder.get(), &in, &in_left, &out_ptr, &out_left);
        // Saved at once, because the append in drain may allocate and change errno.
        int err = errno;
        // Done on failure too: iconv has already written what came before the bad byte, and that
        // must precede the replacement character.
        drain(out_ptr);
        // E2BIG only means the buffer is full. iconv has advanced in and in_left, so the next
        // round resumes there with the buffer emptied.
        if (done != static_cast<std::size_t>(-1) || err == E2BIG) {
            continue;
        }
        // EILSEQ: a byte the encoding does not define; EINVAL: a sequence cut at the end.
        out += kReplacement;
        if (err == EINVAL) {
            break;
        }
        // Skips a single byte and tries again from the next one, so one bad stretch can yield
        // several replacement characters.
        ++in;
        --in_left;
    }
    char* out_ptr = buffer.data();
    std::size_t out_left = buffer.size();
    iconv(decoder.get(), nullptr, nullptr, &out_ptr, &out_left); // a stateful encoding's end
    drain(out_ptr);
    return out;
}

std::string repair_encoding(std::string bytes, const std::string& fallback_encoding) {
    // Checked first, so the fallback name is looked up only when needed: an unknown one throws
    // only for bytes that are not valid UTF-8.
    if (is_valid_utf8(bytes)) {
        return bytes;
    }
    return to_utf8(bytes, fallback_encoding);
}

} // namespace common::text
