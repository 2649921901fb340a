#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace common::fs {

// Reads a whole file as bytes. Throws common::Error naming the path on failure.
std::string read_file(const std::filesystem::path& path);

enum class Mode { Default, OwnerOnly };

// Replaces `path` whole: the bytes go to a temporary file beside it, which is flushed and
// renamed over the target, so a reader never sees half a file. OwnerOnly gives mode 0600.
// Throws common::Error naming the path on failure; the temporary file is removed.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       Mode mode = Mode::Default);

// Creates (or truncates) `path` and writes `bytes` in place; OwnerOnly gives mode 0600 from
// the moment the file exists. Throws common::Error naming the path on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes,
                Mode mode = Mode::Default);

// A sheet or service text made safe as one folder or file name component:
// "/", "\" and NUL become "_", and "." or ".." as a whole becomes "_".
std::string safe_name(std::string_view text);

} // namespace common::fs
