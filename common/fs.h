// File system helpers every component uses: reading files safely, the atomic writer, durable
// folders, locks, safe names.

#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace common::fs {

// The reason of a system error in Spanish ("no existe el archivo o la carpeta"); the
// system's own text for the rare ones.
std::string error_text(int err);

// Reads a whole file as bytes. Throws common::Error naming the path on failure.
std::string read_file(const std::filesystem::path& path);

// Reads a whole regular file as bytes. A folder, a pipe or a device fails at once with the
// reason ("No se pudo leer el archivo x: es una tubería, no un archivo común") instead of
// blocking on it or reading it as empty. Throws common::Error naming the path.
std::string read_regular_file(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes` without following a link at its name and
// without ever blocking: a link, a folder, a pipe or a device is refused with the reason
// (read_regular_file's texts, "es un enlace simbólico"), and so is a larger file ("supera el
// límite de N bytes"). Throws common::Error naming the path.
std::string read_plain_file(const std::filesystem::path& path, std::size_t max_bytes);

// What is at `path`, without following a link: nothing, a regular file, or something else
// (a folder, a link, a pipe, a device...). A name that cannot exist (too long, under a file)
// is Missing; one that cannot be examined otherwise (no permission) counts as Other.
enum class EntryKind { Missing, Regular, Other };
EntryKind entry_kind(const std::filesystem::path& path);

enum class Mode { Default, OwnerOnly };

// Sync: the bytes reach the disk before the call returns. Deferred: the caller flushes a
// batch of files at once with sync_filesystem(); the rename still never exposes half a file.
enum class Durability { Sync, Deferred };

// Replaces `path` whole: the bytes go to a temporary file beside it, which is flushed and
// renamed over the target, so a reader never sees half a file. OwnerOnly gives mode 0600.
// Throws common::Error naming the path on failure; the temporary file is removed.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       Mode mode = Mode::Default, Durability durability = Durability::Sync);

// A file written piece by piece to a temporary name beside `path` and renamed over it by
// commit(); without commit() (a failure, an exception) the temporary file is removed and the
// target is untouched. Throws common::Error naming the path on failure.
class AtomicFile {
public:
    explicit AtomicFile(std::filesystem::path path, Mode mode = Mode::Default);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view bytes);
    void commit(Durability durability = Durability::Sync);

private:
    [[noreturn]] void fail(int err) const;

    std::filesystem::path path_;
    std::filesystem::path tmp_;
    int fd_ = -1;
    bool committed_ = false;
};

// Flushes every file written on the file system that holds `path` (one call after a batch of
// Deferred writes). Best effort: failures are ignored.
void sync_filesystem(const std::filesystem::path& path);

// Flushes the folder itself, so the names created or renamed in it survive a power cut.
// Throws common::Error naming the folder on failure.
void sync_directory(const std::filesystem::path& folder);

// Creates `folder` with its parents; every folder created here and the parent of each is
// flushed (see sync_directory). Throws common::Error naming the folder on failure.
void create_folders_durably(const std::filesystem::path& folder);

// The longest file name the file system of `folder` accepts (NAME_MAX, usually 255).
std::size_t max_name_length(const std::filesystem::path& folder);

// Creates and removes a scratch file in `folder` to prove that files can be written there
// now (a read-only mount, missing permission or a full table of files show up here). Throws
// common::Error naming the folder otherwise.
void check_writable(const std::filesystem::path& folder);

// Suffix of the temporary file of AtomicFile written by the calling thread:
// "{target}.tmp-{pid}-{tid}". Unique among the writers at work at one moment (a thread writes
// one file at a time), and the same for every file one thread writes, so that a caller can
// register it for removal on a signal before the writer starts.
std::string atomic_temp_suffix();

// Creates a new empty owner-only file "{prefix}XXXXXX{suffix}" in the working folder, with a
// name no other file has, and returns its name: "temp_from_excel-a8Zq1x.csv".
std::string create_unique_file(const std::string& prefix, const std::string& suffix);

// An exclusive advisory lock (flock) on a lock file, held until destruction. Taken by one
// holder at a time across processes and within one process; the file itself stays.
class FileLock {
public:
    // nullptr when another holder has it; throws common::Error when the file cannot be opened.
    static std::unique_ptr<FileLock> try_acquire(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // The same lock on a folder itself (opened as a folder, never followed through a link):
    // unlike a lock file, a folder in use cannot be removed or replaced from under the lock
    // while it holds files, so a second holder cannot step around it.
    static std::unique_ptr<FileLock> try_acquire_folder(const std::filesystem::path& folder);

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

// A sheet or service text made safe as one folder or file name component:
// "/", "\" and NUL become "_", and "." or ".." as a whole becomes "_".
std::string safe_name(std::string_view text);

} // namespace common::fs
