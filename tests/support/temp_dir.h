// A fresh temporary working folder for one test, with its own XDG_DATA_HOME.

#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// A fresh temporary folder that becomes the working directory for the test's life; the
// previous working directory is restored and the folder removed afterwards. The user's data
// folder (XDG_DATA_HOME, where the user's emission journal lives) is a second fresh folder for
// the same life, so no test ever writes the real user's journal or shares one with another
// test; the programs a test starts inherit it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The user's data folder of this test (XDG_DATA_HOME).
    const std::filesystem::path& data_home() const { return data_home_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
    std::filesystem::path data_home_;
    std::optional<std::string> previous_data_home_;
};

// Base fixture: every test runs in its own TempDir.
class InTempDir : public ::testing::Test {
protected:
    TempDir dir_;
};

// Writes `bytes` to `path` (relative to the working directory), creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& bytes);
// Reads a whole file; fails the test (returns "") when it cannot.
std::string read_text(const std::filesystem::path& path);
// Permission bits of a file (0600 for owner-only).
unsigned file_mode(const std::filesystem::path& path);

} // namespace test_support
