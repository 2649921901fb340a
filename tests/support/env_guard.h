#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"

namespace test_support {

// Sets one setting for a test: in the program's settings store, which is what the code under
// test reads, and in the process environment, which the quenfa-cli processes started by the
// CLI tests inherit. Tests set settings before they start the code under test, never while a
// thread of the program may read the environment.
inline void set_setting(const char* key, const std::string& value) {
    common::settings::set(key, value);
    ::setenv(key, value.c_str(), 1);
}

inline void unset_setting(const char* key) {
    common::settings::unset(key);
    ::unsetenv(key);
}

// Saves the named settings and restores them (or their absence) on exit.
class EnvGuard {
public:
    EnvGuard(std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            saved_.emplace_back(key, common::settings::get(key));
        }
    }
    ~EnvGuard() {
        for (const auto& [key, value] : saved_) {
            if (value) {
                set_setting(key.c_str(), *value);
            } else {
                unset_setting(key.c_str());
            }
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace test_support
