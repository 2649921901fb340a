// The file system helpers declared in common/fs.h, over POSIX calls.

#include "common/fs.h"

#include "common/error.h"
#include "common/working_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace common::fs {
// Wraps POSIX file calls so that failures reach the caller as common::Error, with the errno put
// into Spanish by one shared table. Reads of regular files go through one checked routine that
// examines the open descriptor before taking bytes from it. Writes go to a temporary name beside
// the target and take its place by rename, so AtomicFile must be written first and committed last.
// Folder creation adds directory flushes to make new names durable, and the locks live exactly as
// long as the descriptor a FileLock owns.
std::string error_text(int err) {
    switch (err) {
    case ENOENT:
        return "no existe el archivo o la carpeta";
    case EACCES:
    case EPERM:
        return "permiso denegado";
    case ENOSPC:
        return "no queda espacio en el disco";
    case EROFS:
        return "el sistema de archivos es de solo lectura";
    case EISDIR:
        return "es una carpeta";
    case ENOTDIR:
        return "una parte de la ruta no es una carpeta";
    case ENAMETOOLONG:
        return "el nombre es demasiado largo";
    case EEXIST:
        return "ya existe";
    case ENOTEMPTY:
        return "la carpeta no está vacía";
    case EIO:
        return "error de entrada/salida";
    // This is what open() reports when O_NOFOLLOW meets a link at the final name, as in
    // read_plain_file and FileLock::try_acquire, hence a text about links.
    case ELOOP:
        return "es un enlace simbólico";
    case EBUSY:
        return "está en uso";
    default:
        // The system's own text, in parentheses after a Spanish sentence.
        return "error del sistema (" + std::string(std::strerror(err)) + ")";
    }
}

namespace {

std::string describe_errno(const std::filesystem::path& path, int err) {
    return "No se pudo escribir el archivo " + path.string() + ": " + error_text(err);
}

// write() may accept only part of the bytes: if 4 of 10 are taken, the view shrinks to the
// remaining 6 and the loop goes on. A signal that interrupts the call before any byte is written
// only causes a retry. Errors name `path`, the final target, although `fd` is the temporary file.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Error(describe_errno(path, errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

mode_t mode_bits(Mode mode) {
    // open() narrows these bits by the process umask: 0666 under umask 022 gives 0644.
    return mode == Mode::OwnerOnly ? 0600 : 0666;
}

} // namespace

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error("No se pudo abrir el archivo " + path.string() + ": " + error_text(errno));
    }
    // In blocks into a buffer sized once (a sheet may be hundreds of megabytes).
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::string data;
    in.seekg(0, std::ios::end);
    // The size is only a hint for the reservation. When the stream cannot seek, tellg() gives -1
    // and the fail bit stays set, so the clear() below is what lets the loop read at all.
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    in.clear();
    if (size > 0) {
        // The loop grows the string by a whole block before it learns that the file has ended, so
        // the extra block keeps that last probe from reallocating and copying everything.
        data.reserve(static_cast<std::size_t>(size) + kBlock);
    }
    for (;;) {
        const std::size_t from = data.size();
        data.resize(from + kBlock);
        in.read(data.data() + from, static_cast<std::streamsize>(kBlock));
        // Cuts the block back to what arrived. A file of 1 MiB + 10 bytes takes three rounds: a
        // full block, 10 bytes, then 0, which ends the loop.
        data.resize(from + static_cast<std::size_t>(in.gcount()));
        if (in.gcount() == 0 || in.bad()) {
            break;
        }
    }
    if (in.bad()) {
        throw Error("No se pudo leer el archivo " + path.string());
    }
    return data;
}

namespace {

// Opens `path` with `flags` (always O_NONBLOCK: opening a pipe for reading would otherwise wait
// for a writer forever), refuses anything but a regular file, and reads it whole, at most
// `max_bytes`.
std::string read_checked(const std::filesystem::path& path, int flags, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) {
        throw Error("No se pudo abrir el archivo " + path.string() + ": " + error_text(errno));
    }
    struct stat info {};
    // Examining the descriptor rather than the path ties the checks to the very file that is read,
    // even if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        ::close(fd);
        throw Error("No se pudo leer el archivo " + path.string() + ": " + error_text(err));
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > max_bytes) {
        ::close(fd);
        // The type is tested before the size, so the limit text is reached only by a regular file.
        // A file of exactly `max_bytes` passes.
        std::string reason = S_ISDIR(info.st_mode)    ? "es una carpeta, no un archivo"
                             : S_ISFIFO(info.st_mode) ? "es una tubería, no un archivo común"
                             : !S_ISREG(info.st_mode)
                                 ? "no es un archivo común"
                                 : "supera el límite de " + std::to_string(max_bytes) + " bytes";
        throw Error("No se pudo leer el archivo " + path.string() + ": " + reason);
    }
    std::string data;
    // Only a reservation: the loop reads until read() returns 0, whatever size fstat reported.
    data.reserve(static_cast<size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            ::close(fd);
            throw Error("No se pudo leer el archivo " + path.string() + ": " + error_text(err));
        }
        if (n == 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
        if (data.size() > max_bytes) { // grew while being read
            ::close(fd);
            throw Error("No se pudo leer el archivo " + path.string() + ": supera el límite de " +
                        std::to_string(max_bytes) + " bytes");
        }
    }
    ::close(fd);
    return data;
}

} // namespace

std::string read_regular_file(const std::filesystem::path& path) {
    // No extra flags, so a link at `path` is followed, and the largest size_t stands for no limit.
    return read_checked(path, 0, std::numeric_limits<std::size_t>::max());
}

std::string read_plain_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NOFOLLOW concerns the last component only; links among the parent folders are still
    // followed.
    return read_checked(path, O_NOFOLLOW, max_bytes);
}

EntryKind entry_kind(const std::filesystem::path& path) {
    struct stat info {};
    // lstat examines a link itself, so a link to a regular file is Other, not Regular.
    if (::lstat(path.c_str(), &info) != 0) {
        // A name too long, or under something that is no folder, cannot be there either.
        return errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR ? EntryKind::Missing
                                                                            : EntryKind::Other;
    }
    return S_ISREG(info.st_mode) ? EntryKind::Regular : EntryKind::Other;
}

AtomicFile::AtomicFile(std::filesystem::path path, Mode mode) : path_(std::move(path)) {
    // The suffix is appended to the file name itself, which keeps the temporary file in the
    // target's folder; rename() cannot move a file across file systems.
    tmp_ = path_;
    tmp_ += atomic_temp_suffix();
    // A leftover of an interrupted write is removed first; O_EXCL never follows a link there.
    ::unlink(tmp_.c_str());
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_bits(mode));
    if (fd_ < 0) {
        fail(errno);
    }
    // The umask may have removed bits at open(), so fchmod sets exactly 0600. A throwing
    // constructor never runs the destructor, which is why this branch closes and removes the file
    // itself.
    if (mode == Mode::OwnerOnly && ::fchmod(fd_, 0600) != 0) {
        int err = errno;
        ::close(fd_);
        ::unlink(tmp_.c_str());
        fail(err);
    }
}

// Cleans up after any path that did not finish commit(). A descriptor already given up there is -1
// and is not closed again.
AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_) {
        ::unlink(tmp_.c_str());
    }
}

// Successive calls append in order; they are valid only before commit(), which gives up the
// descriptor.
void AtomicFile::write(std::string_view bytes) {
    write_all(fd_, bytes, path_);
}

void AtomicFile::commit(Durability durability) {
    // The flush comes before the rename; otherwise a power cut could leave the new name pointing
    // at data that never reached the disk.
    if (durability == Durability::Sync && ::fsync(fd_) != 0) {
        fail(errno);
    }
    int fd = fd_;
    // Cleared before close(), since the descriptor must not be closed a second time by the
    // destructor, even when close() reports an error.
    fd_ = -1;
    if (::close(fd) != 0) {
        fail(errno);
    }
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
        fail(errno);
    }
    // Set only once the rename succeeded, so each earlier failure still has the destructor remove
    // the temporary file.
    committed_ = true;
}

void AtomicFile::fail(int err) const {
    throw Error(describe_errno(path_, err));
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, Mode mode,
                       Durability durability) {
    // If write() or commit() throws, unwinding destroys `file`, and that removes the temporary
    // file.
    AtomicFile file(path, mode);
    file.write(bytes);
    file.commit(durability);
}

void sync_filesystem(const std::filesystem::path& path) {
    // Any descriptor on the file system will do for syncfs, so `path` may be a file or a folder.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

std::string atomic_temp_suffix() {
    // The thread too: the workers of one process write beside each other (a run's workers
    // in one CUIT folder), and a shared name would let one replace or remove another's file.
    return working_folder::kTemporaryMark + std::to_string(::getpid()) + "-" +
           std::to_string(::gettid());
}

void sync_directory(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        int err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw Error("No se pudo asegurar en el disco la carpeta " + folder.string() + ": " +
                    error_text(err));
    }
    ::close(fd);
}

void create_folders_durably(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> created;
    // Collects the missing folders before creating them, since afterwards they could not be told
    // from older ones. With only "a" present, "a/b/c" records "a/b/c" and "a/b".
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        std::error_code ec;
        if (std::filesystem::is_directory(at, ec)) {
            break;
        }
        created.push_back(at);
        // Ends the climb at a bare relative name, which has no parent, and at the root, which is
        // its own parent.
        if (!at.has_parent_path() || at.parent_path() == at) {
            break;
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        throw Error("No se pudo crear la carpeta " + folder.string() + ": " +
                    error_text(ec.value()));
    }
    for (const std::filesystem::path& made : created) {
        sync_directory(made);
        // A folder's name is an entry of its parent, so the parent needs flushing too. For a bare
        // relative name that parent is the current folder.
        sync_directory(made.has_parent_path() ? made.parent_path() : ".");
    }
}

std::size_t max_name_length(const std::filesystem::path& folder) {
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both on an error and when there is no fixed limit; both fall back to 255.
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

void check_writable(const std::filesystem::path& folder) {
    // A name of its own (mkostemps): two writers probing one folder at once never collide. It
    // ends in ".tmp-{pid}" like the atomic writer's, so a probe left by a killed process is
    // swept with the other leftovers.
    const std::string suffix = working_folder::kTemporaryMark + std::to_string(::getpid());
    std::string probe =
        (folder / (working_folder::kWritabilityProbe + ("-XXXXXX" + suffix))).string();
    // mkostemps replaces the X's in place, so `probe` then holds the real name for unlink(). The
    // length tells it how many characters follow the X's.
    int fd = ::mkostemps(probe.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
        throw Error("No se puede escribir en la carpeta " + folder.string() + ": " +
                    error_text(errno));
    }
    ::close(fd);
    ::unlink(probe.c_str());
}

std::string create_unique_file(const std::string& prefix, const std::string& suffix) {
    // The name gets no folder of its own, so a bare prefix lands in the current folder. The file
    // stays after the return, and removing it is left to the caller.
    std::string name = prefix + "XXXXXX" + suffix;
    int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
        throw Error("No se pudo crear un archivo temporal en la carpeta de trabajo: " +
                    error_text(errno));
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    return name;
}

namespace {

// Takes an exclusive lock on `fd` without waiting: true when taken; false, `fd` closed, when
// another holder has it. Any other failure closes `fd` and throws common::Error naming `what`
// ("el archivo x").
bool lock_without_waiting(int fd, const std::string& what) {
    // flock locks belong to the open file description, so two separate opens conflict even within
    // one process. On success `fd` stays open and still belongs to the caller.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return false;
        }
        throw Error("No se pudo bloquear " + what + ": " + error_text(err));
    }
    return true;
}

} // namespace

std::unique_ptr<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    // Creates the file when absent and never truncates it. O_CLOEXEC keeps a program started by
    // exec from inheriting the descriptor and holding the lock on.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Error("No se pudo abrir el archivo de bloqueo " + path.string() + ": " +
                    error_text(errno));
    }
    if (!lock_without_waiting(fd, "el archivo " + path.string())) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it. From here the FileLock owns
    // `fd`.
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

std::unique_ptr<FileLock> FileLock::try_acquire_folder(const std::filesystem::path& folder) {
    // Without O_CREAT the folder must already exist; a read-only descriptor is enough for flock.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw Error("No se pudo abrir la carpeta " + folder.string() +
                    " para bloquearla: " + error_text(errno));
    }
    if (!lock_without_waiting(fd, "la carpeta " + folder.string())) {
        return nullptr;
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

// Closing the descriptor is what releases the lock.
FileLock::~FileLock() {
    ::close(fd_);
}

std::string safe_name(std::string_view text) {
    // These two hold no character the loop would replace, so they are handled whole; "../x" simply
    // becomes ".._x".
    if (text == "." || text == "..") {
        return "_";
    }
    // Replacement is byte for byte: the length stays, empty text stays empty, and UTF-8 letters
    // are untouched. Different texts can meet in one name, as "a/b" and "a_b" do.
    std::string out(text);
    for (char& c : out) {
        if (c == '/' || c == '\\' || c == '\0') {
            c = '_';
        }
    }
    return out;
}

} // namespace common::fs
