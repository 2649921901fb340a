// The settings store and the .env and template file handling declared in common/settings.h.

#include "common/settings.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/setting_keys.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

// Holds the process's settings in one mutex-guarded map and reads, creates and rewrites the text
// files around it. The first use of the map copies the environment into it; load_env_file then
// merges the pairs parsed from .env, and the get and set functions work on the map alone.
// update_env_file and ensure_env_file_exists change only the file, so new values reach the map
// through set or another load. The template has its own parser, which keeps the sections, blanks
// and descriptions that the .env parser drops.
extern char** environ;

namespace common::settings {
namespace {

// The settings of the process: a copy of the environment it was started with, then every
// load and write. The environment itself is never written (setenv is not safe once a second
// thread may run: libcurl and the C library read it without any lock).
struct Store {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> values;
};

// Built on the first call, which C++ runs once even when threads race for it. The object is never
// deleted, so code running during static destruction can still use it.
Store& store() {
    static Store* instance = [] {
        auto* s = new Store;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            size_t eq = text.find('=');
            if (eq != std::string_view::npos && eq > 0) {
                s->values.emplace(std::string(text.substr(0, eq)),
                                  std::string(text.substr(eq + 1)));
            }
        }
        return s;
    }();
    return *instance;
}

// Reads a settings text file: nullopt when it does not exist; throws when it cannot be read
// or is not UTF-8.
std::optional<std::string> read_settings_text(const char* path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return std::nullopt;
    }
    std::string bytes = fs::read_regular_file(path);
    if (!text::is_valid_utf8(bytes)) {
        throw Error(std::string("El archivo ") + path + " no está codificado en UTF-8.");
    }
    return bytes;
}

// Lines without their line breaks; "\n", "\r\n" and "\r" all end a line. A leading byte order
// mark is not part of the first line.
std::vector<std::string> split_lines(std::string_view text) {
    const std::string normalized = text::normalize_line_ends(text::strip_bom(text));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = normalized.find('\n'); end != std::string::npos;
         start = end + 1, end = normalized.find('\n', start)) {
        lines.push_back(normalized.substr(start, end - start));
    }
    if (start < normalized.size()) {
        lines.push_back(normalized.substr(start));
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    return out;
}

bool valid_key(std::string_view key) {
    return !key.empty() && key.find('=') == std::string_view::npos &&
           key.find('\0') == std::string_view::npos;
}

std::string unquote(std::string_view value) {
    // The size check keeps a lone quote from pairing with itself. One pair goes at most, so 'x'
    // inside double quotes keeps its single quotes, and a value with unlike ends is left alone.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

} // namespace

std::vector<TemplateEntry> load_env_template_structure() {
    std::optional<std::string> content = read_settings_text(kTemplateFile);
    if (!content) {
        return {};
    }
    return parse_env_template(*content);
}

namespace {

// A line the template parser reads as a key: not blank, not a comment, holding "=".
bool is_key_line(std::string_view line) {
    std::string_view stripped = text::trim(line);
    return !stripped.empty() && stripped.front() != '#' && line.find('=') != std::string_view::npos;
}

} // namespace

std::vector<TemplateEntry> parse_env_template(std::string_view content) {
    std::vector<TemplateEntry> entries;
    const std::vector<std::string> lines = split_lines(content);
    std::string description; // of the key on the next line
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string_view stripped = text::trim(line);
        if (stripped.empty()) {
            entries.push_back({TemplateEntry::Kind::Spacer, "", ""});
        } else if (stripped.front() == '#') {
            // Counts the leading "#": 1 for "# Text", 2 for "## Title", npos for "###", which
            // leaves the title empty and makes a spacer.
            size_t first = stripped.find_first_not_of('#');
            std::string_view title =
                first == std::string_view::npos ? "" : text::trim(stripped.substr(first));
            if (title.empty()) {
                entries.push_back({TemplateEntry::Kind::Spacer, "", ""});
            } else if (first == 1 && i + 1 < lines.size() && is_key_line(lines[i + 1])) {
                // Held for one pass only: is_key_line makes the same tests as the branches here,
                // so the next line is sure to take the key branch and use it up.
                description = title;
            } else {
                entries.push_back({TemplateEntry::Kind::Section, std::string(title), ""});
            }
        } else if (size_t eq = line.find('='); eq != std::string_view::npos) {
            entries.push_back({TemplateEntry::Kind::Key,
                               std::string(text::trim(line.substr(0, eq))),
                               std::string(text::trim(line.substr(eq + 1)))});
            if (!description.empty()) {
                entries.push_back({TemplateEntry::Kind::Description, std::move(description), ""});
                // A moved-from string has no guaranteed value, and the check above needs it empty,
                // or a later key could get a stray description.
                description.clear();
            }
        }
    }
    return entries;
}

void ensure_env_file_exists() {
    std::error_code ec;
    if (std::filesystem::exists(kEnvFile, ec)) {
        return;
    }
    std::vector<std::string> lines;
    for (const TemplateEntry& entry : load_env_template_structure()) {
        switch (entry.kind) {
        case TemplateEntry::Kind::Section:
            lines.push_back("# " + entry.text);
            break;
        case TemplateEntry::Kind::Spacer:
            lines.emplace_back();
            break;
        case TemplateEntry::Kind::Key:
            // A setting already in the store wins over the template's default, even when it is
            // empty, since value_or falls back only on an absent key.
            lines.push_back(entry.text + "=" + get(entry.text).value_or(entry.default_value));
            break;
        case TemplateEntry::Kind::Description:
            // Listed after its key; written above it, where the template has it.
            lines.insert(lines.empty() ? lines.end() : lines.end() - 1, "# " + entry.text);
            break;
        }
    }
    // Without a template there are no lines, and an empty .env is created.
    fs::write_file_atomic(kEnvFile, join_lines(lines), fs::Mode::OwnerOnly);
}

Updates as_ordered_map(const Updates& updates) {
    Updates unique;
    for (const auto& update : updates) {
        const std::string& name = update.first;
        auto it = std::find_if(unique.begin(), unique.end(),
                               [&name](const auto& u) { return u.first == name; });
        if (it == unique.end()) {
            unique.emplace_back(name, update.second);
        } else {
            it->second = update.second;
        }
    }
    return unique;
}

void update_env_file(const Updates& requested) {
    if (requested.empty()) {
        return;
    }
    // One entry per key matters below: the search stops at the first match, and each entry not
    // found is appended. With {A, 1}, {A, 3} and no A in the file, two lines would be added
    // instead of just A=3.
    const Updates updates = as_ordered_map(requested);
    std::vector<bool> found(updates.size(), false);
    std::vector<std::string> lines;
    bool bom = false;
    if (std::optional<std::string> content = read_settings_text(kEnvFile)) {
        // Checked on the raw text because split_lines drops the mark; a shorter result means there
        // was one.
        bom = text::strip_bom(*content).size() != content->size();
        for (std::string_view line : split_lines(*content)) {
            std::string_view stripped = text::trim(line);
            size_t eq = line.find('=');
            if (stripped.empty() || stripped.front() == '#' || eq == std::string_view::npos) {
                lines.emplace_back(line);
                continue;
            }
            std::string_view key = text::trim(line.substr(0, eq));
            auto it = std::find_if(updates.begin(), updates.end(),
                                   [&](const auto& u) { return u.first == key; });
            if (it == updates.end()) {
                lines.emplace_back(line);
                continue;
            }
            // Runs for each line that names the key. If A stands on two such lines both get the
            // new value, so the loader, which takes the last, reads the new one.
            lines.push_back(it->first + "=" + it->second);
            found[static_cast<size_t>(it - updates.begin())] = true;
        }
    }
    // Keys without a line go at the end in the order given; with no .env yet that is all of them,
    // and the write creates the file.
    for (size_t i = 0; i < updates.size(); ++i) {
        if (!found[i]) {
            lines.push_back(updates[i].first + "=" + updates[i].second);
        }
    }
    // The file keeps its byte order mark, as the editor that wrote it expects.
    fs::write_file_atomic(kEnvFile,
                          (bom ? std::string(text::kUtf8Bom) : std::string()) + join_lines(lines),
                          fs::Mode::OwnerOnly);
}

bool str_to_bool(std::optional<std::string_view> value, bool def) {
    if (!value) {
        return def;
    }
    std::string word = text::to_lower_ascii(text::trim(*value));
    if (word.empty()) {
        return def;
    }
    static constexpr std::array<std::string_view, 7> kTrue = {"1",  "s",   "y",   "on",
                                                              "si", "yes", "true"};
    static constexpr std::array<std::string_view, 5> kFalse = {"0", "n", "no", "off", "false"};
    if (std::find(kTrue.begin(), kTrue.end(), word) != kTrue.end()) {
        return true;
    }
    if (std::find(kFalse.begin(), kFalse.end(), word) != kFalse.end()) {
        return false;
    }
    return def;
}

Updates parse_env_text(std::string_view content) {
    Updates pairs;
    for (std::string_view line : split_lines(content)) {
        std::string_view stripped = text::trim(line);
        size_t eq = stripped.find('=');
        if (stripped.empty() || stripped.front() == '#' || eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = text::trim(stripped.substr(0, eq));
        // Needs the space: "export A=1" yields A, while a key merely starting with those letters,
        // such as "exportA", is kept whole.
        if (key.substr(0, 7) == "export ") {
            key = text::trim(key.substr(7));
        }
        if (!valid_key(key)) {
            continue;
        }
        // Trimming comes before unquoting, so blanks inside quotes survive: A = ' x ' gives " x ".
        // A "#" after the value does not start a comment: A=1 # n gives "1 # n".
        pairs.emplace_back(std::string(key), unquote(text::trim(stripped.substr(eq + 1))));
    }
    return pairs;
}

void load_env_file(bool override_existing) {
    std::optional<std::string> content = read_settings_text(kEnvFile);
    if (!content) {
        return;
    }
    Updates pairs = parse_env_text(*content);
    Store& s = store();
    // Taken only after reading and parsing, so a file that throws leaves the store untouched and
    // other threads do not wait on the disk.
    std::lock_guard lock(s.mutex);
    // Without override, "absent" means absent before this load: a key given on several lines
    // takes its last value either way.
    std::vector<std::string> loaded;
    for (auto& [key, value] : pairs) {
        // Say the store holds A=0 and the file A=1, B=2, B=3. Without override A stays 0; B is
        // absent and takes 2, then passes as already loaded and takes 3.
        if (!override_existing && s.values.contains(key) &&
            std::find(loaded.begin(), loaded.end(), key) == loaded.end()) {
            continue;
        }
        loaded.push_back(key);
        s.values.insert_or_assign(key, std::move(value));
    }
}

std::optional<std::string> get(std::string_view key) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    auto it = s.values.find(key);
    if (it == s.values.end()) {
        return std::nullopt;
    }
    // A copy, taken under the lock, so it stays valid when another thread then changes or removes
    // the key.
    return it->second;
}

std::string get(std::string_view key, std::string_view fallback) {
    return get(key).value_or(std::string(fallback));
}

void set(std::string_view key, std::string_view value) {
    if (!valid_key(key)) {
        return;
    }
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.values.insert_or_assign(std::string(key), std::string(value));
}

void unset(std::string_view key) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    // std::less<> lets find take the string_view without building a string; erase then works on
    // the iterator.
    if (auto it = s.values.find(key); it != s.values.end()) {
        s.values.erase(it);
    }
}

std::string get(const Key& key) {
    // The default stands in only for an absent key; a key set to "" gives "", not the catalogue's
    // value.
    return get(key.name).value_or(std::string(key.default_value));
}

bool testing() {
    return str_to_bool(get(key::kTesting.name), false);
}

Updates all() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return Updates(s.values.begin(), s.values.end());
}

std::string template_text() {
    std::string out;
    for (const TemplateItem& item : kTemplate) {
        // A null key marks a section. The text is still empty only at the first one, which
        // therefore gets no blank line above.
        if (item.key == nullptr) {
            out += (out.empty() ? "## " : "\n## ") + std::string(item.section) + "\n";
            continue;
        }
        if (!item.key->comment.empty()) {
            // One "#" directly above the key is what parse_env_template reads back as its
            // description; two would make it a section.
            out += "# " + std::string(item.key->comment) + "\n";
        }
        out += std::string(item.key->name) + "=" + std::string(item.key->default_value) + "\n";
    }
    return out;
}

} // namespace common::settings
