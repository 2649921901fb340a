// The user's journal's folders, remembered outside it: the list beside the journal file and
// the mark in each working folder.

#include "facturador/journal/record_marks.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/working_folder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <system_error>

namespace facturador::record_marks {

namespace {

namespace json = common::json;

// The mark's kind of record: the user's journal.
constexpr const char* kUserRecord = "usuario";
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

// The line of a folder's mark for the journal `record` on `machine`.
std::string mark_line(const std::string& machine, const std::filesystem::path& record,
                      const std::string& id) {
    return std::string(kUserRecord) + "\t" + machine + "\t" + record.string() + "\t" + id;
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

} // namespace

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
    if (marked_id(folder, machine, record) == id) {
        return;
    }
    const std::filesystem::path mark =
        std::filesystem::path(folder) / common::working_folder::kRecordMarkFile;
    std::string text = "# Quenfa: los registros de emisiones que conocen esta carpeta. No lo "
                       "borre.\n";
    const std::string prefix =
        std::string(kUserRecord) + "\t" + machine + "\t" + record.string() + "\t";
    for (const std::string& line : split(read_small(mark), '\n')) {
        if (!line.empty() && line[0] != '#' && line.rfind(prefix, 0) != 0) {
            text += line + "\n";
        }
    }
    text += mark_line(machine, record, id) + "\n";
    try {
        common::fs::write_file_atomic(mark, text);
    } catch (const common::Error&) {
        // A folder that cannot be written sends nothing; the list beside the journal still
        // names it.
    }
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
