// The settings editor's form and save, without Qt.

#pragma once

#include "actions/front_end.h"
#include "common/settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace actions {

// Where a settings key shows in the main window. Testing is the only boolean one.
enum class Binding { Mail, ApiKey, CuitRepresentante, Token, Sign, Testing };

// MAIL_FACTURADOR -> Mail, API_KEY_FACTURADOR -> ApiKey, CUIT_REPRESENTANTE ->
// CuitRepresentante, TOKEN -> Token, SIGN -> Sign, TESTING -> Testing; any other key -> none.
std::optional<Binding> binding_for(std::string_view key);

// True for API_KEY_FACTURADOR, API_KEY_CERTIFICADOR, TOKEN and SIGN, whose entries are masked.
bool is_masked_key(std::string_view key);

// One line of the settings editor's form: a section title, a spacer, a key's field, or the
// description of the key just before it (shown under that key's name).
struct EnvEditorRow {
    using Kind = common::settings::TemplateEntry::Kind;
    Kind kind = Kind::Spacer;
    std::string text;         // section title, key name, or description
    std::string initial_text; // a key's field: its current setting when present (even
                              // empty), else the template default
    bool masked = false;
    bool operator==(const EnvEditorRow&) const = default;
};

// The entries used when the template gives none.
std::vector<common::settings::TemplateEntry> builtin_env_entries();

// The form from `.env.example` (or the built-in entries when it gives none) and the current
// settings, one row per entry in order; a key listed twice gives two rows. Throws
// common::Error when the template cannot be read or is not UTF-8.
std::vector<EnvEditorRow> build_env_editor_form();

// The texts of the form's key fields, in form order: (key, text).
using EnvFieldTexts = std::vector<std::pair<std::string, std::string>>;

// "Guardar". The fields become an ordered map: a key given twice keeps its first position
// and takes the later field's text. A text holding a line break is refused before anything
// is written (it would split the line and corrupt every key after it). Otherwise: `.env` is
// rewritten with every key, loaded with override, each key is set to exactly its text, and
// the bound main window fields take their texts (the Testing box the text's flag-word value,
// default false, which writes TESTING as "true"/"false"); then "Éxito". On failure the error
// notice "Error" / "No se pudieron guardar las variables: {error}"; what was already
// written stays. Returns whether the save succeeded, i.e. whether the dialog may close.
bool save_env_editor(MainWindowState& state, Dialogs& dialogs, const EnvFieldTexts& fields);

} // namespace actions
