#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::settings {

inline constexpr const char* kEnvFile = ".env";
inline constexpr const char* kTemplateFile = ".env.example";

struct TemplateEntry {
    enum class Kind { Section, Key, Spacer };
    Kind kind = Kind::Spacer;
    std::string text;          // section title, or key name
    std::string default_value; // key default
    bool operator==(const TemplateEntry&) const = default;
};

using Updates = std::vector<std::pair<std::string, std::string>>;

// Entries of `.env.example` in file order; empty when the file does not exist. Throws
// common::Error when it cannot be read or is not UTF-8.
std::vector<TemplateEntry> load_env_template_structure();

// Creates `.env` from the template (owner-only) when it does not exist.
void ensure_env_file_exists();

// Rewrites `.env` so each key holds its new value, keeping every other line. An empty map
// changes nothing. The file is replaced whole, owner-only.
void update_env_file(const Updates& updates);

// Flag words: "1", "s", "y", "on", "si", "yes", "true" / "0", "n", "no", "off", "false",
// compared trimmed and folded to lower case; anything else (or absent, or blank) gives `def`.
bool str_to_bool(std::optional<std::string_view> value, bool def = false);

// Loads `.env` into the process settings. With override the file's values replace present
// keys; without, only absent keys are added. A missing file loads nothing. Throws
// common::Error when it cannot be read or is not UTF-8.
void load_env_file(bool override_existing);

// One key of the process environment, read or written under one lock.
std::optional<std::string> get(std::string_view key);
std::string get(std::string_view key, std::string_view fallback);
void set(std::string_view key, std::string_view value);
void unset(std::string_view key);

} // namespace common::settings
