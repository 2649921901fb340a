// The one walk over a text's UTF-8 sequences through utf8proc (internal to the sheet component).

#pragma once

// The one walk over a text's UTF-8 sequences, as utf8proc reads them, for the texts the preview
// and the summaries reshape. Internal to the sheet component.

#include <utf8proc.h>

#include <cstddef>
#include <string_view>

namespace sheet::detail {

// Calls on_code_point(cp, sequence) for each UTF-8 sequence of `text`, in order (cp its code
// point, sequence its bytes within `text`; an ASCII byte is a sequence of one), and
// on_stray_byte(byte) for each byte that begins no sequence utf8proc accepts.
template <class OnCodePoint, class OnStrayByte>
void for_each_code_point(std::string_view text, OnCodePoint&& on_code_point,
                         OnStrayByte&& on_stray_byte) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t i = 0;
    while (i < size) {
        const auto at = static_cast<std::size_t>(i);
        if (bytes[i] < 0x80) {
            on_code_point(utf8proc_int32_t{bytes[i]}, text.substr(at, 1));
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + i, size - i, &cp);
        if (length <= 0) {
            on_stray_byte(static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        on_code_point(cp, text.substr(at, static_cast<std::size_t>(length)));
        i += length;
    }
}

} // namespace sheet::detail
