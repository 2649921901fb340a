// A small tmpfs for one test, to stage a full disk or a read-only file system.

#pragma once

#include <cstddef>
#include <filesystem>

namespace test_support {

// A small tmpfs mounted at `folder` (created when missing) for the test's life, to stage a
// full disk or a read-only file system. Mounting needs root: check mounted() and skip the
// test otherwise. Unmounted on destruction, before the temporary folder goes.
class ScratchMount {
public:
    ScratchMount(const std::filesystem::path& folder, std::size_t bytes);
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool mounted() const { return mounted_; }
    // Remounts read-only: every later write fails with "read-only file system".
    void make_read_only();
    // Writes filler until the file system refuses more bytes.
    void fill();

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

} // namespace test_support
