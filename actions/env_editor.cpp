// The settings editor's form and save declared in actions/env_editor.h.

#include "actions/env_editor.h"

#include "common/error.h"
#include "common/setting_keys.h"

#include <array>
#include <exception>
#include <utility>

namespace actions {

namespace {

using Entry = common::settings::TemplateEntry;
namespace settings = common::settings;
namespace key = common::settings::key;

// Builds the rows of the settings editor and saves what was typed in them. The rows come from the
// env template, or from a built-in list when the template yields none, each key filled from the
// settings store. Saving goes through save_steps, which checks the texts, writes the env file,
// brings the store up to date and lastly passes the bound keys to the main window's state through
// binding_for and apply_binding. The store must be updated before the window, because the Testing
// binding reads it instead of the given text.
void apply_binding(MainWindowState& state, Binding binding, const std::string& text) {
    switch (binding) {
    case Binding::Mail:
        state.set_mail(text);
        break;
    case Binding::ApiKey:
        state.set_api_key(text);
        break;
    case Binding::CuitRepresentante:
        state.set_cuit_representante(text);
        break;
    case Binding::Token:
        state.set_token(text);
        break;
    case Binding::Sign:
        state.set_sign(text);
        break;
    case Binding::Testing:
        // `text` is in the store by now: the one rule reads it.
        state.set_testing(settings::testing());
        break;
    }
}

void save_steps(MainWindowState& state, const settings::Updates& updates) {
    // All texts are checked before anything is written, so one bad value leaves the file, the
    // store and the window as they were. Inside these loops `key` is the setting's name and hides
    // the namespace alias.
    for (const auto& [key, text] : updates) {
        if (text.find_first_of("\r\n") != std::string::npos) {
            throw common::Error("el valor de " + key + " contiene un salto de línea.");
        }
    }
    settings::update_env_file(updates);
    settings::load_env_file(true);
    // Set after the reload, so the store ends up holding exactly the typed texts, whatever the
    // reload read for these keys.
    for (const auto& [key, text] : updates) {
        settings::set(key, text);
    }
    for (const auto& [key, text] : updates) {
        if (std::optional<Binding> binding = binding_for(key)) {
            apply_binding(state, *binding, text);
        }
    }
}

} // namespace

// Names must match exactly. A key without a binding gives nullopt: it is still saved to the file
// and the store, but no window field changes.
std::optional<Binding> binding_for(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, Binding>, 6> kBindings = {{
        {key::kMailFacturador.name, Binding::Mail},
        {key::kApiKeyFacturador.name, Binding::ApiKey},
        {key::kCuitRepresentante.name, Binding::CuitRepresentante},
        {key::kToken.name, Binding::Token},
        {key::kSign.name, Binding::Sign},
        {key::kTesting.name, Binding::Testing},
    }};
    for (const auto& [bound, binding] : kBindings) {
        if (bound == name) {
            return binding;
        }
    }
    return std::nullopt;
}

// Masking is separate from binding: the certifier's API key is masked here although binding_for
// does not know it.
bool is_masked_key(std::string_view name) {
    return name == key::kApiKeyFacturador.name || name == key::kApiKeyCertificador.name ||
           name == key::kToken.name || name == key::kSign.name;
}

std::vector<Entry> builtin_env_entries() {
    auto entry = [](const common::settings::Key& k, std::string_view default_value = {}) {
        return Entry{Entry::Kind::Key, std::string(k.name), std::string(default_value)};
    };
    return {
        {Entry::Kind::Section, "Variables principales", ""},
        entry(key::kMailFacturador),
        entry(key::kApiKeyFacturador),
        entry(key::kCuitRepresentante),
        entry(key::kLogo),
        {Entry::Kind::Key, "URL_", ""},
        entry(key::kTysFile),
        {Entry::Kind::Spacer, "", ""},
        {Entry::Kind::Section, "Configuración Excel", ""},
        entry(key::kExcelColumnStart, key::kExcelColumnStart.default_value),
        entry(key::kExcelColumnEnd, key::kExcelColumnEnd.default_value),
    };
}

std::vector<EnvEditorRow> build_env_editor_form() {
    std::vector<Entry> entries = settings::load_env_template_structure();
    if (entries.empty()) {
        entries = builtin_env_entries();
    }
    std::vector<EnvEditorRow> rows;
    rows.reserve(entries.size());
    for (const Entry& entry : entries) {
        EnvEditorRow row{entry.kind, entry.text, "", false};
        if (entry.kind == Entry::Kind::Key) {
            // The default fills in only when the store gives no value for the key. Section and
            // spacer rows skip this and keep an empty, unmasked text.
            row.initial_text = settings::get(entry.text).value_or(entry.default_value);
            row.masked = is_masked_key(entry.text);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// For fields A=1, B=2, A=3 the map holds A=3, then B=2. An exception from any step of the save
// becomes one error notice and false; success is told only after all steps are done.
bool save_env_editor(MainWindowState& state, Dialogs& dialogs, const EnvFieldTexts& fields) {
    try {
        // A key's first position and its last field's text.
        save_steps(state, settings::as_ordered_map(fields));
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error",
                       std::string("No se pudieron guardar las variables: ") + e.what());
        return false;
    }
    dialogs.notice(NoticeKind::Information, "Éxito", "Variables de entorno actualizadas.");
    return true;
}

} // namespace actions
