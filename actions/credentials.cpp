#include "actions/credentials.h"

#include "actions/window_status.h"
#include "certificador/certificador.h"
#include "certificador/token.h"

#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace actions {

namespace {

std::atomic<bool> g_refresh_in_progress{false};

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
    if (certificador::_cert_prerequisites_ready()) {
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
        std::string path = certificador::_refresh_token_and_get_output_path(notices);
        refreshed = true;
        dialogs.post([&state, &dialogs, path] { sync_from_file_safe(state, dialogs, path); });
        dialogs.post([&dialogs] {
            dialogs.notice(NoticeKind::Information, "Refresco completado",
                           "Token y Sign renovados correctamente.");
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

} // namespace actions
