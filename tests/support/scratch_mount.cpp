// The small tmpfs declared in tests/support/scratch_mount.h.

#include "tests/support/scratch_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test_support {

// Mounts a size-limited tmpfs over a folder, which can then be filled up or turned read-only, and
// detaches it on destruction. A failed mount does not throw but leaves `mounted_` false.
ScratchMount::ScratchMount(const std::filesystem::path& folder, std::size_t bytes)
    : folder_(std::filesystem::absolute(folder)) {
    std::filesystem::create_directories(folder_);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ =
        ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

ScratchMount::~ScratchMount() {
    // MNT_DETACH lets the unmount succeed even while files inside are still open.
    if (mounted_) {
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
}

void ScratchMount::make_read_only() {
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        throw std::runtime_error("scratch mount: cannot remount read-only");
    }
}

void ScratchMount::fill() {
    int fd = ::open((folder_ / "relleno").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("scratch mount: cannot create the filler");
    }
    char block[4096] = {};
    // Writes until the kernel refuses more. The file is left in place, so the space stays used.
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
}

} // namespace test_support
