// The fuzz entries' shared helpers: the failed property's report and the inputs as text or files.

#include "fuzz/fuzz_entry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace fuzz_support {

void fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
    std::abort();
}

namespace {

std::filesystem::path g_scratch;

void remove_scratch() {
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
}

} // namespace

std::string scratch_path(const char* name) {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quenfa-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        g_scratch = pattern;
        std::atexit(remove_scratch);
    });
    return (g_scratch / name).string();
}

} // namespace fuzz_support
