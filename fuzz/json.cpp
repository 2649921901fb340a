// JSON reader: whatever it accepts is written back in both layouts and read again unchanged.
#include "common/json.h"

#include "fuzz/fuzz_entry.h"

namespace json = common::json;

QUENFA_FUZZ_ENTRY(json) {
    json::Value value;
    try {
        value = json::parse(fuzz_support::as_text(data, size));
    } catch (const json::ParseError&) {
        return 0;
    }
    for (int indent : {2, 4}) {
        std::string written = json::write_indented(value, indent);
        FUZZ_CHECK(json::parse(written) == value);
    }
    std::string compact = json::write_compact(value);
    FUZZ_CHECK(json::parse(compact) == value);
    for (unsigned char c : compact) {
        FUZZ_CHECK(c < 0x80); // the compact layout escapes everything beyond ASCII
    }
    return 0;
}
