#include "actions/env_editor.h"

#include <algorithm>
#include <array>
#include <exception>

#include "common/error.h"

namespace actions {

namespace {

using Entry = common::settings::TemplateEntry;
namespace settings = common::settings;

// Keeps the first position of a key and the text of its last field.
settings::Updates as_updates(const EnvFieldTexts& fields) {
    settings::Updates updates;
    for (const auto& [key, text] : fields) {
        auto it = std::find_if(updates.begin(), updates.end(),
                               [&](const auto& u) { return u.first == key; });
        if (it == updates.end()) {
            updates.emplace_back(key, text);
        } else {
            it->second = text;
        }
    }
    return updates;
}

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
    for (const auto& [key, text] : updates) {
        if (text.find_first_of("\r\n") != std::string::npos) {
            throw common::Error("el valor de " + key + " contiene un salto de línea.");
        }
    }
    settings::update_env_file(updates);
    settings::load_env_file(true);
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

std::optional<Binding> binding_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, Binding>, 6> kBindings = {{
        {"MAIL_FACTURADOR", Binding::Mail},
        {"API_KEY_FACTURADOR", Binding::ApiKey},
        {"CUIT_REPRESENTANTE", Binding::CuitRepresentante},
        {"TOKEN", Binding::Token},
        {"SIGN", Binding::Sign},
        {"TESTING", Binding::Testing},
    }};
    for (const auto& [name, binding] : kBindings) {
        if (name == key) {
            return binding;
        }
    }
    return std::nullopt;
}

bool is_masked_key(std::string_view key) {
    return key == "API_KEY_FACTURADOR" || key == "API_KEY_CERTIFICADOR" || key == "TOKEN" ||
           key == "SIGN";
}

std::vector<Entry> builtin_env_entries() {
    return {
        {Entry::Kind::Section, "Variables principales", ""},
        {Entry::Kind::Key, "MAIL_FACTURADOR", ""},
        {Entry::Kind::Key, "API_KEY_FACTURADOR", ""},
        {Entry::Kind::Key, "CUIT_REPRESENTANTE", ""},
        {Entry::Kind::Key, "LOGO", ""},
        {Entry::Kind::Key, "URL_", ""},
        {Entry::Kind::Key, "TYS_FILE", ""},
        {Entry::Kind::Spacer, "", ""},
        {Entry::Kind::Section, "Configuración Excel", ""},
        {Entry::Kind::Key, "EXCEL_COLUMN_START", "AL"},
        {Entry::Kind::Key, "EXCEL_COLUMN_END", "BS"},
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
            row.initial_text = settings::get(entry.text).value_or(entry.default_value);
            row.masked = is_masked_key(entry.text);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

bool save_env_editor(MainWindowState& state, Dialogs& dialogs, const EnvFieldTexts& fields) {
    try {
        save_steps(state, as_updates(fields));
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error",
                       std::string("No se pudieron guardar las variables: ") + e.what());
        return false;
    }
    dialogs.notice(NoticeKind::Information, "Éxito", "Variables de entorno actualizadas.");
    return true;
}

} // namespace actions
