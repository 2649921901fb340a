// How a fuzz entry is written, for libFuzzer and for the corpus replay alike.

#pragma once

// One fuzz entry per parser of outside input. Each entry file defines its body with
// QUENFA_FUZZ_ENTRY(name); the same file builds two ways:
// - for libFuzzer (clang, scripts/fuzz.sh): the body is LLVMFuzzerTestOneInput;
// - for the replay test of the ordinary build (QUENFA_FUZZ_REPLAY): the body registers under
//   `name`, and fuzz/replay_main.cpp feeds it every file of fuzz/corpus/<name>/. Its names
//   carry `name`, so that the entries can be compiled together (a unity source, as the tests).
// A body returns 0; a broken property calls FUZZ_CHECK, which aborts with the reason.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz_support {

using EntryFunction = int (*)(const std::uint8_t* data, std::size_t size);

// Registers a replay entry; returns true so it can initialise a static.
bool register_entry(const char* name, EntryFunction function);

[[noreturn]] void fail(const char* condition, const char* file, int line);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A private scratch folder for the entries that must go through a file (made once per
// process, removed at exit); `name` is a file name inside it.
std::string scratch_path(const char* name);

} // namespace fuzz_support

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::fuzz_support::fail(#condition, __FILE__, __LINE__);                                  \
        }                                                                                          \
    } while (0)

#ifdef QUENFA_FUZZ_REPLAY
#define QUENFA_FUZZ_ENTRY(name)                                                                    \
    static int fuzz_entry_##name(const std::uint8_t* data, std::size_t size);                      \
    [[maybe_unused]] static const bool fuzz_entry_##name##_registered =                            \
        ::fuzz_support::register_entry(#name, fuzz_entry_##name);                                  \
    static int fuzz_entry_##name(const std::uint8_t* data, std::size_t size)
#else
#define QUENFA_FUZZ_ENTRY(name)                                                                    \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
