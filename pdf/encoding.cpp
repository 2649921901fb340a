#include "pdf/encoding.h"

#include "common/error.h"
#include "common/text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace pdf {
namespace {

struct IconvCloser {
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
        throw common::Error("Codificación desconocida: \"" + encoding +
                            "\" (JSON_FILE_FALLBACK_ENCODING).");
    }
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    std::vector<char> buffer(64 * 1024);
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
        int err = errno;
        drain(out_ptr);
        if (done != static_cast<std::size_t>(-1) || err == E2BIG) {
            continue;
        }
        // EILSEQ: a byte the encoding does not define; EINVAL: a sequence cut at the end.
        out += kReplacement;
        if (err == EINVAL) {
            break;
        }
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
    if (common::text::is_valid_utf8(bytes)) {
        return bytes;
    }
    return to_utf8(bytes, fallback_encoding);
}

} // namespace pdf
