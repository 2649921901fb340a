// The token and sign actions: loading them from a file and refreshing them through the certifier.

#pragma once

#include "actions/front_end.h"

#include <functional>
#include <optional>
#include <string>

namespace actions {

// "Cargar Token y Sign desde JSON": token and sign from a JSON file the user picks. The
// title, the TYS file and the settings are not touched; on failure the fields keep their
// values.
void load_token_sign(MainWindowState& state, Dialogs& dialogs);

// The field update after a renewal, on the GUI thread: token and sign from `path`, and the
// title "Quenfa (Token actualizado)". Without a path a warning; on a read failure an error
// notice and nothing changes.
void sync_from_file_safe(MainWindowState& state, Dialogs& dialogs,
                         const std::optional<std::string>& path);

struct RefreshOptions {
    // Called on the GUI thread with true when a worker starts and with false once it has
    // posted its results, so the window can disable "Refrescar Token y Sign" meanwhile.
    std::function<void(bool busy)> on_busy_changed;
    // Runs the worker's body on a background thread. Default: a detached std::thread, which
    // never keeps the program alive.
    std::function<void(std::function<void()>)> start_thread;
};

// Shows "Datos incompletos" and answers false when the certifier's settings or files are not
// in place.
bool check_refresh_prerequisites(Dialogs& dialogs);

// True from the moment a worker starts until it has posted its results.
bool refresh_in_progress();

// "Refrescar Token y Sign", on the GUI thread: "Datos incompletos" when the certifier
// prerequisites are not met; otherwise starts the worker and returns at once. A press while
// a refresh is in progress is ignored. Returns whether a worker was started.
//
// The worker reaches the window only through `dialogs.post` and `dialogs.post_and_wait`, so
// `dialogs` must stay usable as long as the program runs; `state` is touched only by the
// posted functions, on the GUI thread.
bool refresh_and_update_gui(MainWindowState& state, Dialogs& dialogs,
                            const RefreshOptions& options);

// The worker's body: runs the refresh with each certifier notice shown through
// `dialogs.post_and_wait`, then posts the field update and "Refresco completado". On failure
// it posts one notice, "Error al refrescar", whose text is the certifier's own error when it
// gave one (that notice is not shown apart), else the failure's message, and sets the title
// back to plain "Quenfa". Finally `on_busy_changed(false)` when given. Returns whether the
// refresh stored a TYS file.
bool worker(MainWindowState& state, Dialogs& dialogs,
            const std::function<void(bool)>& on_busy_changed = {});

// The Testing box changed (state.testing() is the new environment, TESTING already written):
// token and sign of that environment's TYS file go into the fields (the placeholders when it
// has none or it cannot be read). When its credentials are missing or expired, the certifier
// settings of that environment are complete and no refresh is running, offers to refresh them
// ("Sí" by default) and starts the refresh on yes.
void switch_environment(MainWindowState& state, Dialogs& dialogs, const RefreshOptions& options);

// Why the fields' token must not be sent in the environment the window shows: it is the token
// of the other environment's TYS file, or of both files (one copied over the other: which
// environment it is for cannot be told). Empty when nothing is wrong or nothing can be told
// (no other file, unreadable files, one file named for both environments).
std::string credentials_environment_mismatch(const MainWindowState& state);

} // namespace actions
