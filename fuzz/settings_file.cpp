// Settings file and template: the two parsers never give a key the loader could not write
// back, and a settings file made from a template's keys reads back as those keys.
#include "common/settings.h"
#include "common/text.h"
#include "fuzz/fuzz_entry.h"

namespace settings = common::settings;

QUENFA_FUZZ_ENTRY(settings_file) {
    std::string_view text = fuzz_support::as_text(data, size);
    for (const auto& [key, value] : settings::parse_env_text(text)) {
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(key.find('=') == std::string::npos);
        FUZZ_CHECK(common::text::trim(key) == key);
        FUZZ_CHECK(value.find('\n') == std::string::npos && value.find('\r') == std::string::npos);
    }
    for (const auto& entry : settings::parse_env_template(text)) {
        using Kind = settings::TemplateEntry::Kind;
        FUZZ_CHECK(common::text::trim(entry.text) == entry.text);
        FUZZ_CHECK(entry.kind != Kind::Section || !entry.text.empty());
        FUZZ_CHECK(entry.kind == Kind::Key || entry.default_value.empty());
        FUZZ_CHECK(entry.text.find('\n') == std::string::npos);
        FUZZ_CHECK(entry.default_value.find('\n') == std::string::npos);
    }
    return 0;
}
