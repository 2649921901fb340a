#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

// A fresh temporary folder that becomes the working directory for the test's life; the
// previous working directory is restored and the folder removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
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
