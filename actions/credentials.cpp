// The token and sign actions declared in actions/credentials.h.

#include "actions/credentials.h"

#include "actions/startup.h"
#include "actions/window_status.h"
#include "certificador/certificador.h"
#include "certificador/token.h"
#include "common/working_folder.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

namespace actions {

namespace {

std::atomic<bool> g_refresh_in_progress{false};

// The token of a TYS file, or none when there is no file or it cannot be read.
std::optional<std::string> token_in(const std::optional<std::string>& path) {
    if (!path) {
        return std::nullopt;
    }
    try {
        return certificador::read_token_sign_from_file(*path).token;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the fields may take the credentials of the TYS file at `path`: the Testing box may
// have changed during a refresh, and the fields only hold credentials of the environment
// they are sent in. A file that is neither environment's (TYS_FILE changed meanwhile) is
// taken as before.
bool belongs_to_shown_environment(const MainWindowState& state, const std::string& path) {
    const bool shown = state.testing();
    return certificador::capture_tys_path(shown) == path ||
           certificador::capture_tys_path(!shown) != path;
}

} // namespace

void load_token_sign(MainWindowState& state, Dialogs& dialogs) {
    std::string path = dialogs.open_file({{"JSON files", "*.json"}});
    if (path.empty()) {
        dialogs.notice(NoticeKind::Error, "Error", "Por favor, seleccione un archivo JSON válido.");
        return;
    }
    certificador::TokenSign credentials;
    try {
        credentials = certificador::read_token_sign_from_file(path);
    } catch (const certificador::MissingMemberError&) {
        dialogs.notice(NoticeKind::Error, "Error",
                       "El archivo JSON no contiene la información requerida o está corrupto.");
        return;
    } catch (const certificador::NotJsonError&) {
        dialogs.notice(NoticeKind::Error, "Error",
                       "El archivo JSON no contiene la información requerida o está corrupto.");
        return;
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error", e.what());
        return;
    }
    state.set_token(credentials.token);
    state.set_sign(credentials.sign);
    state.set_token_expiration(credentials.expiration);
    dialogs.notice(NoticeKind::Information, "Éxito", "Token y Sign cargados exitosamente.");
}

void sync_from_file_safe(MainWindowState& state, Dialogs& dialogs,
                         const std::optional<std::string>& path) {
    if (!path) {
        dialogs.notice(NoticeKind::Warning, "Token no disponible",
                       "No se encontró archivo TYS para leer Token/Sign.");
        return;
    }
    certificador::TokenSign credentials;
    try {
        credentials = certificador::read_token_sign_from_file(*path);
    } catch (const certificador::MissingMemberError& e) {
        dialogs.notice(NoticeKind::Error, "Error",
                       "No se pudo actualizar token/sign: '" + e.member() + "'");
        return;
    } catch (const std::exception& e) {
        dialogs.notice(NoticeKind::Error, "Error",
                       std::string("No se pudo actualizar token/sign: ") + e.what());
        return;
    }
    state.set_token(credentials.token);
    state.set_sign(credentials.sign);
    state.set_token_expiration(credentials.expiration);
    state.set_title(window_title(true));
}

bool check_refresh_prerequisites(Dialogs& dialogs) {
    if (certificador::cert_prerequisites_ready()) {
        return true;
    }
    dialogs.notice(NoticeKind::Error, "Datos incompletos",
                   "Para refrescar el token necesitás cargar MAIL/API KEY/CUIT y los "
                   "certificados/llaves correspondientes.");
    return false;
}

bool refresh_in_progress() {
    return g_refresh_in_progress.load();
}

bool refresh_and_update_gui(MainWindowState& state, Dialogs& dialogs,
                            const RefreshOptions& options) {
    if (g_refresh_in_progress.load()) {
        return false;
    }
    if (!check_refresh_prerequisites(dialogs)) {
        return false;
    }
    g_refresh_in_progress = true;
    if (options.on_busy_changed) {
        options.on_busy_changed(true);
    }
    auto body = [&state, &dialogs, on_busy_changed = options.on_busy_changed] {
        worker(state, dialogs, on_busy_changed);
    };
    try {
        if (options.start_thread) {
            options.start_thread(std::move(body));
        } else {
            std::thread(std::move(body)).detach();
        }
    } catch (...) {
        g_refresh_in_progress = false;
        if (options.on_busy_changed) {
            options.on_busy_changed(false);
        }
        throw;
    }
    return true;
}

bool worker(MainWindowState& state, Dialogs& dialogs,
            const std::function<void(bool)>& on_busy_changed) {
    // Each certifier notice is shown on the GUI thread; the worker goes on once it is closed.
    // A failed call's own error notice is held back and becomes the text of the one "Error al
    // refrescar" notice, instead of being followed by a second, vaguer one.
    std::optional<std::string> certifier_error;
    common::NoticeSink notices = [&dialogs, &certifier_error](NoticeKind kind,
                                                              const std::string& title,
                                                              const std::string& text) {
        if (kind == NoticeKind::Error) {
            certifier_error = text;
            return;
        }
        dialogs.post_and_wait(
            [&dialogs, kind, &title, &text] { dialogs.notice(kind, title, text); });
    };
    bool refreshed = false;
    try {
        std::string path = certificador::refresh_token_and_get_output_path(notices);
        refreshed = true;
        dialogs.post([&state, &dialogs, path] {
            if (belongs_to_shown_environment(state, path)) {
                sync_from_file_safe(state, dialogs, path);
            }
        });
        dialogs.post([&state, &dialogs, path] {
            std::string text = "Token y Sign renovados correctamente.";
            if (!belongs_to_shown_environment(state, path)) {
                const bool shown = state.testing();
                text += std::string("\nSon del ambiente de ") +
                        common::working_folder::environment_name(!shown) + " (" + path +
                        "): no se cargaron porque la ventana está en el ambiente de " +
                        common::working_folder::environment_name(shown) + ".";
            }
            dialogs.notice(NoticeKind::Information, "Refresco completado", text);
        });
    } catch (const std::exception& e) {
        // A failed refresh also takes "(Token actualizado)" off the title.
        dialogs.post([&state, &dialogs, message = certifier_error.value_or(e.what())] {
            state.set_title(window_title(false));
            dialogs.notice(NoticeKind::Error, "Error al refrescar", message);
        });
    }
    if (on_busy_changed) {
        dialogs.post([on_busy_changed] { on_busy_changed(false); });
    }
    // Last: once this is false the front end may end and tear `dialogs` down.
    g_refresh_in_progress = false;
    return refreshed;
}

void switch_environment(MainWindowState& state, Dialogs& dialogs, const RefreshOptions& options) {
    const bool testing = state.testing();
    const std::optional<std::string> path = certificador::capture_tys_path(testing);
    std::string token = kTokenPlaceholder;
    std::string sign = kSignPlaceholder;
    std::string expiration;
    if (path) {
        try {
            certificador::TokenSign credentials = certificador::read_token_sign_from_file(*path);
            token = credentials.token;
            sign = credentials.sign;
            expiration = credentials.expiration;
        } catch (const std::exception&) {
            // No usable file: the placeholders, which a run refuses.
        }
    }
    state.set_token(token);
    state.set_sign(sign);
    // Always told, so the status line never keeps the other environment's expiry (the same
    // token text in both files) nor loses this one's.
    state.set_token_expiration(expiration);
    if (!certificador::should_refresh_token(path) || refresh_in_progress() ||
        !certificador::cert_prerequisites_ready()) {
        return;
    }
    const std::string environment = common::working_folder::environment_name(testing);
    if (dialogs.question_default_yes("Token y Sign de " + environment,
                                     "No hay Token y Sign vigentes para el ambiente de " +
                                         environment + ". ¿Pedirlos ahora al certificador?")) {
        refresh_and_update_gui(state, dialogs, options);
    }
}

std::string credentials_environment_mismatch(const MainWindowState& state) {
    const bool testing = state.testing();
    const std::optional<std::string> other_path = certificador::capture_tys_path(!testing);
    const std::optional<std::string> other = token_in(other_path);
    if (!other || *other != state.token()) {
        return {};
    }
    const std::string shown = common::working_folder::environment_name(testing);
    const std::string other_environment = common::working_folder::environment_name(!testing);
    const std::optional<std::string> own_path = certificador::capture_tys_path(testing);
    if (token_in(own_path) == other) {
        std::error_code ec;
        if (std::filesystem::equivalent(*own_path, *other_path, ec)) {
            return {}; // one file named for both environments: no copy to tell
        }
        // One file copied over the other: a token is the certifier's for one environment
        // only, and nothing tells which one.
        return "El Token cargado está en los dos archivos TYS, " + *own_path + " (" + shown +
               ") y " + *other_path + " (" + other_environment +
               "): uno es copia del otro y un Token sirve para un solo ambiente. No se envió "
               "ninguna factura. Pida Token y Sign de " +
               shown +
               " con \"Refrescar Token y Sign\" (quenfa-cli token) o cargue el archivo de "
               "ese ambiente.";
    }
    return std::string("El Token y Sign cargados son los del ambiente de ") + other_environment +
           " y la emisión sería en el de " + shown + ". Cambie la casilla Testing o cargue el " +
           "Token y Sign de " + shown + ".";
}

} // namespace actions
