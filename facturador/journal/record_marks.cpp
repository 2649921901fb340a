// The user's journal's folders, remembered outside it: the list beside the journal file and
// the mark in each working folder.

#include "facturador/journal/record_marks.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/working_folder.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

namespace facturador::record_marks {

namespace {

namespace json = common::json;

// The mark's kinds of record: the user's journal, the shared one.
constexpr const char* kUserRecord = "usuario";
constexpr const char* kSharedRecord = "compartido";
// The first line of a folder's mark.
constexpr const char* kMarkHeader =
    "# Quenfa: los registros de emisiones que conocen esta carpeta. "
    "No lo borre.\n";
// How many folders a refusal names one by one.
constexpr std::size_t kFoldersNamed = 10;
// A mark or a list larger than this is not one this program wrote.
constexpr std::size_t kMaxMarkBytes = 1 << 20;

// The list of folders beside the journal file `record`.
std::filesystem::path list_file(const std::filesystem::path& record) {
    return record.parent_path() / (record.stem().string() + "-carpetas.txt");
}

// The text of `path`, "" when it is missing or cannot be read as a plain file.
std::string read_small(const std::filesystem::path& path) {
    if (common::fs::entry_kind(path) == common::fs::EntryKind::Missing) {
        return {};
    }
    try {
        return common::fs::read_plain_file(path, kMaxMarkBytes);
    } catch (const common::Error&) {
        return {};
    }
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// The record id the mark of `folder` names for the journal `record` on `machine`; "" for none.
std::string marked_id(const std::string& folder, const std::string& machine,
                      const std::filesystem::path& record) {
    const std::string text =
        read_small(std::filesystem::path(folder) / common::working_folder::kRecordMarkFile);
    for (const std::string& line : split(text, '\n')) {
        const std::vector<std::string> fields = split(line, '\t');
        if (fields.size() == 4 && fields[0] == kUserRecord && fields[1] == machine &&
            fields[2] == record.string()) {
            return fields[3];
        }
    }
    return {};
}

// The folders the list beside `record` names, in its order, once each.
std::vector<std::string> listed_folders(const std::filesystem::path& record) {
    std::vector<std::string> folders;
    for (const std::string& line : split(read_small(list_file(record)), '\n')) {
        try {
            const json::Value value = json::parse(line);
            if (value.is_string() &&
                std::find(folders.begin(), folders.end(), value.as_string()) == folders.end()) {
                folders.push_back(value.as_string());
            }
        } catch (const std::exception&) {
            // A line cut short by a crash: the journal's own marks list that folder again.
        }
    }
    return folders;
}

// `text` as one word for a POSIX shell.
std::string shell_word(const std::string& text) {
    std::string word = "'";
    for (char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

// One line of a folder's mark: kind, machine, place, id.
struct MarkLine {
    std::string kind, machine, place, id;
};

// The lines of the mark of `folder` (its text in `text`) that name a record.
std::vector<MarkLine> mark_lines(const std::string& text) {
    std::vector<MarkLine> lines;
    for (const std::string& line : split(text, '\n')) {
        const std::vector<std::string> fields = split(line, '\t');
        if (!line.empty() && line[0] != '#' && fields.size() == 4) {
            lines.push_back(MarkLine{fields[0], fields[1], fields[2], fields[3]});
        }
    }
    return lines;
}

std::filesystem::path mark_file(const std::string& folder) {
    return std::filesystem::path(folder) / common::working_folder::kRecordMarkFile;
}

// The id kept in the user's journal at `file`: nullopt when there is no such file, "" when it
// cannot be told (a journal of an older version, or one that cannot be read: the run that reads
// it says so).
std::optional<std::string> user_record_id(const std::filesystem::path& file) {
    if (common::fs::entry_kind(file) == common::fs::EntryKind::Missing) {
        return std::nullopt;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK) {
        return std::string();
    }
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* raw_stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT valor FROM marcas WHERE clave = ?", -1, &raw_stmt,
                           nullptr) != SQLITE_OK) {
        return std::string();
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
    sqlite3_bind_text(stmt.get(), 1, kRecordIdKey, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        return std::string();
    }
    const unsigned char* value = sqlite3_column_text(stmt.get(), 0);
    return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
}

// The record `line` names holds entries of the folder that a run with `self` on `machine`
// cannot take in: a shared journal other than `self`, or, when `self` is not the user's
// journal, a user's journal of this machine that is gone or was replaced (the run reads only
// the one at user_journal_path(), and only when it is the one marked).
bool out_of_reach(const Record& self, const std::string& machine, const MarkLine& line) {
    if (line.kind == kSharedRecord) {
        return self.kind != JournalPlace::Kind::Shared || line.id != self.id;
    }
    if (line.kind != kUserRecord || line.machine != machine ||
        self.kind == JournalPlace::Kind::User) {
        return false;
    }
    std::filesystem::path current;
    try {
        current = user_journal_path();
    } catch (const common::Error&) {
        return true;
    }
    if (line.place != current.string()) {
        return true;
    }
    const std::optional<std::string> id = user_record_id(current);
    return !id || (!id->empty() && *id != line.id);
}

} // namespace

void check_other_records(const Record& self, const Origin& origin) {
    std::vector<MarkLine> lost;
    for (const MarkLine& line : mark_lines(read_small(mark_file(origin.folder)))) {
        const bool seen = std::any_of(lost.begin(), lost.end(), [&](const MarkLine& l) {
            return l.kind == line.kind && l.id == line.id &&
                   (l.kind == kSharedRecord || l.place == line.place);
        });
        if (!seen && out_of_reach(self, origin.machine, line)) {
            lost.push_back(line);
        }
    }
    if (lost.empty()) {
        return;
    }
    const bool shared = self.kind == JournalPlace::Kind::Shared;
    std::string text;
    bool shared_lost = false;
    std::string user_lost;
    for (const MarkLine& line : lost) {
        text += text.empty() ? "" : " ";
        if (line.kind == kSharedRecord) {
            shared_lost = true;
            text += shared ? "Esta carpeta de trabajo emitió con otro registro de emisiones "
                             "compartido (" +
                                 line.place +
                                 "), que fue borrado, reemplazado o dejó de usarse: no es el "
                                 "actual."
                           : "Esta carpeta de trabajo emitió con el registro de emisiones "
                             "compartido (" +
                                 line.place + ").";
        } else {
            user_lost = line.place;
            text += "Esta carpeta de trabajo se incorporó al registro de emisiones de este equipo "
                    "que estaba en " +
                    line.place + ", y fue borrado, movido o reemplazado.";
        }
    }
    const bool one = lost.size() == 1;
    text += std::string(" Las facturas de resultado desconocido que solo anota") +
            (one ? " ese registro" : "n esos registros") + " no están en este (" + self.place +
            "): enviar desde aquí una que ya se emitió la emitiría otra vez (las emitidas con "
            "archivo de resultado en esta carpeta sí están: se incorporan solas).";
    if (!user_lost.empty()) {
        text += " Si conserva el registro de este equipo, vuelva a ponerlo en " + user_lost + ".";
    }
    text += shared_lost ? " Resuelva esas facturas con el registro compartido (vuelva a ponerlo en "
                          "REGISTRO_EMISIONES y use quenfa-cli emitidas --resolver) o "
                          "verifíquelas en el servicio; después incorpore esta carpeta a este "
                          "registro y vuelva a emitir:"
                        : " Si no, una vez verificadas esas facturas en el servicio, incorpore "
                          "esta carpeta a este registro y vuelva a emitir:";
    text += "\n  quenfa-cli emitidas --importar " + shell_word(origin.folder) +
            "\nNo se envió ninguna factura.";
    throw common::Error(text);
}

void mark_folder(const Record& self, const std::string& machine, const std::string& folder,
                 bool taken_in) {
    const std::filesystem::path mark = mark_file(folder);
    const std::string before = read_small(mark);
    const bool named = self.kind != JournalPlace::Kind::Folder;
    const char* kind = self.kind == JournalPlace::Kind::Shared ? kSharedRecord : kUserRecord;
    std::string text = kMarkHeader;
    for (const MarkLine& line : mark_lines(before)) {
        // The shared journal is one whatever its address looks like, on every machine.
        const bool own = named && line.kind == kind &&
                         (self.kind == JournalPlace::Kind::Shared
                              ? line.id == self.id
                              : line.machine == machine && line.place == self.place);
        if (own || (taken_in && out_of_reach(self, machine, line))) {
            continue;
        }
        text += line.kind + "\t" + line.machine + "\t" + line.place + "\t" + line.id + "\n";
    }
    if (named) {
        text += std::string(kind) + "\t" + machine + "\t" + self.place + "\t" + self.id + "\n";
    }
    if (text == before || (before.empty() && !named)) {
        return;
    }
    try {
        common::fs::write_file_atomic(mark, text);
    } catch (const common::Error&) {
        // A folder that cannot be written sends nothing; the list beside the journal still
        // names it.
    }
}

std::string new_record_id() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw common::Error("No se pudo crear el registro de emisiones: el sistema no dio "
                                "números al azar (" +
                                common::fs::error_text(errno) + "). No se envió ninguna factura.");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char* const kHex = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 0xF];
    }
    return id;
}

void check(const std::filesystem::path& record, const std::string& id, const Origin& origin,
           const std::function<bool(const std::string& folder)>& known) {
    const std::string marked = marked_id(origin.folder, origin.machine, record);
    const bool here = !marked.empty() && marked != id;
    std::vector<std::string> unknown;
    if (here) {
        unknown.push_back(origin.folder);
    }
    for (const std::string& folder : listed_folders(record)) {
        std::error_code ec;
        if (folder != origin.folder && !known(folder) &&
            std::filesystem::is_directory(folder, ec)) {
            unknown.push_back(folder);
        }
    }
    if (unknown.empty()) {
        return;
    }
    const std::size_t others = unknown.size() - (here ? 1 : 0);
    std::string text;
    if (here) {
        text = "Esta carpeta de trabajo se incorporó a otro registro de emisiones, que estaba en " +
               record.string() + " y fue borrado, movido o reemplazado por el actual.";
    }
    if (others > 0) {
        text += std::string(here ? " Además, el" : "El") + " registro de emisiones " +
                record.string() + " no conoce " +
                (others == 1 ? std::string("una carpeta de trabajo")
                             : std::to_string(others) + " carpetas de trabajo") +
                " en la" + (others == 1 ? "" : "s") + " que se emitió con un registro anterior.";
    }
    text += " Las facturas que solo estaban en el registro anterior no están en este: enviar "
            "desde aquí una que ya se emitió la emitiría otra vez. Si conserva el "
            "registro anterior, vuelva a ponerlo en " +
            record.string() + ". Si no, incorpore " +
            (unknown.size() == 1 ? "esa carpeta" : "cada carpeta") +
            " a este registro (se leen su " + kJournalFile +
            " y sus archivos de resultado) y vuelva a emitir:";
    for (std::size_t i = 0; i < unknown.size() && i < kFoldersNamed; ++i) {
        text += "\n  quenfa-cli emitidas --importar " + shell_word(unknown[i]);
    }
    if (unknown.size() > kFoldersNamed) {
        text += "\n  (y " + std::to_string(unknown.size() - kFoldersNamed) + " carpetas más, en " +
                list_file(record).string() + ")";
    }
    text += "\nLas facturas de resultado desconocido que solo anotaba el registro anterior deben "
            "verificarse en el servicio. No se envió ninguna factura.";
    throw common::Error(text);
}

void remember_folder(const std::filesystem::path& record, const std::string& id,
                     const std::string& machine, const std::string& folder) {
    list_folders(record, {folder});
    mark_folder(Record{JournalPlace::Kind::User, record.string(), id}, machine, folder, true);
}

void list_folders(const std::filesystem::path& record, const std::vector<std::string>& folders) {
    const std::vector<std::string> listed = listed_folders(record);
    const std::set<std::string> known(listed.begin(), listed.end());
    std::string lines;
    std::set<std::string> added;
    for (const std::string& folder : folders) {
        if (known.count(folder) == 0 && added.insert(folder).second) {
            lines += json::write_compact(json::Value(folder)) + "\n";
        }
    }
    if (lines.empty()) {
        return;
    }
    const std::filesystem::path file = list_file(record);
    // Appended whole in one write, so two runs adding folders at once never mix their lines.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) &&
        ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!written) {
        throw common::Error("No se pudo anotar la carpeta de trabajo en " + file.string() + ": " +
                            common::fs::error_text(error) +
                            ". Revise los permisos de esa carpeta. No se envió ninguna factura.");
    }
}

} // namespace facturador::record_marks
