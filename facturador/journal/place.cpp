// Where the record of emissions lives: the setting REGISTRO_EMISIONES read into a place, and the
// user's journal path.

#include "facturador/journal/place.h"

#include "common/error.h"
#include "common/setting_keys.h"
#include "common/settings.h"
#include "common/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace facturador {

namespace {

// The setting that says where the emission journal lives.
constexpr const common::settings::Key& kPlaceKey = common::settings::key::kRegistroEmisiones;

} // namespace

// Tries XDG_DATA_HOME, then HOME, then the password database, and takes the first absolute path.
// With HOME=/home/ana and no XDG_DATA_HOME it gives
// /home/ana/.local/share/quenfa/emisiones.sqlite. It only builds the path: nothing here creates
// the folders or checks that the file exists.
std::filesystem::path user_journal_path() {
    // The data folder of the session the program runs in; a relative XDG_DATA_HOME is ignored,
    // as the XDG base directory rules say.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data) / "quenfa" / kJournalFile;
    }
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
        home = env;
    } else {
        struct passwd entry {};
        struct passwd* found = nullptr;
        // getpwuid_r stores the strings that entry points to in this buffer, so pw_dir must be
        // copied into home before the block ends.
        std::vector<char> buffer(16384);
        // A return of 0 with found still null means that the user id has no entry, so both are
        // checked before pw_dir is read.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
    }
    if (home.empty()) {
        throw common::Error(std::string("No se encontró la carpeta personal del usuario (HOME), "
                                        "donde vive el registro de emisiones. Escriba ") +
                            std::string(kPlaceKey.name) +
                            "=carpeta para usar el de la carpeta de trabajo. No se envió ninguna "
                            "factura.");
    }
    return std::filesystem::path(home) / ".local" / "share" / "quenfa" / kJournalFile;
}

JournalPlace journal_place(const std::optional<std::string>& value) {
    JournalPlace place;
    const std::string text = value ? std::string(common::text::trim(*value)) : std::string();
    // Only this branch looks up the home folder, so the other two places work for a user without
    // one.
    if (text.empty() || text == kJournalPlaceUser) {
        place.kind = JournalPlace::Kind::User;
        place.file = user_journal_path();
        return place;
    }
    if (text == kJournalPlaceFolder) {
        // The defaults of JournalPlace already describe this case: Folder, with a relative file
        // name that resolves against the current directory.
        return place;
    }
    // An absent value has already returned above as empty text, so value can be dereferenced here.
    // rfind from position 0 matches only at the start.
    if (value->rfind("postgresql://", 0) == 0 || value->rfind("postgres://", 0) == 0) {
        place.kind = JournalPlace::Kind::Shared;
        place.conninfo = *value;
        return place;
    }
    throw common::Error("El valor de " + std::string(kPlaceKey.name) +
                        " no es válido: escriba usuario (un registro para todas sus carpetas en "
                        "este equipo), carpeta (el registro de la carpeta de trabajo) o la "
                        "dirección del registro compartido, postgresql://usuario@servidor/base. "
                        "No se envió ninguna factura.");
}

JournalPlace configured_journal_place() {
    return journal_place(common::settings::get(kPlaceKey.name));
}

} // namespace facturador
