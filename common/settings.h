// The settings store (the process environment copied once, then .env) and the .env and template
// files.

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::settings {

struct Key; // common/setting_keys.h

inline constexpr const char* kEnvFile = ".env";
inline constexpr const char* kTemplateFile = ".env.example";

struct TemplateEntry {
    // Description: the line that describes the key just before it in the list.
    enum class Kind { Section, Key, Spacer, Description };
    Kind kind = Kind::Spacer;
    std::string text;          // section title, key name, or description
    std::string default_value; // key default
    bool operator==(const TemplateEntry&) const = default;
};

using Updates = std::vector<std::pair<std::string, std::string>>;

// Entries of `.env.example` in file order (a leading byte order mark is skipped); empty when
// the file does not exist. Throws
// common::Error when it cannot be read or is not UTF-8.
std::vector<TemplateEntry> load_env_template_structure();

// The template entries of a template's text (the parser behind load_env_template_structure):
// - a blank line, or one made only of "#", is a spacer;
// - "## Title" (two or more "#") is a section;
// - "# Text" (one "#") directly above a key line is that key's description, listed right
//   after the key; elsewhere it is a section too;
// - "KEY = default" is a key (trimmed; quotes are part of the default);
// - any other line is skipped.
std::vector<TemplateEntry> parse_env_template(std::string_view content);

// Creates `.env` from the template (owner-only) when it does not exist: a section gives
// "# Title", a key's description "# Text" above the key, a spacer an empty line, a key
// "KEY=value" with its present setting, else the template default.
void ensure_env_file_exists();

// `updates` as an ordered map: a key given twice keeps its first position and takes the last
// value. {A, 1}, {B, 2}, {A, 3} -> {A, 3}, {B, 2}.
Updates as_ordered_map(const Updates& updates);

// Rewrites `.env` so each key holds its new value, keeping every other line (and a leading
// byte order mark). An empty map changes nothing. The file is replaced whole, owner-only.
void update_env_file(const Updates& updates);

// Flag words: "1", "s", "y", "on", "si", "yes", "true" / "0", "n", "no", "off", "false",
// compared trimmed and folded to lower case; anything else (or absent, or blank) gives `def`.
bool str_to_bool(std::optional<std::string_view> value, bool def = false);

// Loads `.env` into the settings store (a leading byte order mark is skipped). With override the
// file's values replace present keys; without, only absent keys are added. A missing file loads
// nothing. Throws common::Error when it cannot be read or is not UTF-8.
void load_env_file(bool override_existing);

// The settings of a settings file's text, in file order, as the loader reads them: blank
// lines and "#" comments skipped, an "export " prefix dropped, keys and values trimmed, one
// pair of matching quotes removed from a value. "A = 'x y'\n#c\nB=" -> {A, "x y"}, {B, ""}.
Updates parse_env_text(std::string_view content);

// One key of the settings store, read or written under one lock. The store starts as a copy
// of the process environment and is from then on the one place where settings live: nothing
// writes the environment, which other threads (libcurl, the C library) read without a lock.
std::optional<std::string> get(std::string_view key);
std::string get(std::string_view key, std::string_view fallback);
void set(std::string_view key, std::string_view value);
void unset(std::string_view key);

// The setting `key`, else the catalogue's default for it.
std::string get(const Key& key);

// The one rule for the environment flag TESTING: str_to_bool of the setting, false when it
// is absent, blank or not a flag word ("si", "1", "true"... are testing). The window's box,
// the certifier, the token check, the sheet check and the settings editor all read it so.
bool testing();

// Every setting of the store, sorted by key (what a test saves to restore the whole store).
Updates all();

// The template (.env.example) as the catalogue of common/setting_keys.h writes it: "## Title"
// for a section (after an empty line but the first), "# comment" above a key that has one,
// "KEY=default".
std::string template_text();

} // namespace common::settings
