// Settings set for one test and restored after it.

#pragma once

#include "common/setting_keys.h"
#include "common/settings.h"

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// For tests about the working folder's own journal (emisiones.sqlite): REGISTRO_EMISIONES is
// "carpeta" for the fixture's life (the program's default is the user's journal).
class FolderJournal {
public:
    FolderJournal() { set_setting("REGISTRO_EMISIONES", "carpeta"); }

private:
    EnvGuard guard_{"REGISTRO_EMISIONES"};
};

// Saves the whole settings store and restores it on exit, and starts the test without any
// setting the program reads (every key of common/setting_keys.h unset, in the store and in the
// process environment that started programs inherit), so a fixture need not know which part
// of the program reads which key.
class SettingsSnapshot {
public:
    SettingsSnapshot() : saved_(common::settings::all()) {
        for (const common::settings::TemplateItem& item : common::settings::kTemplate) {
            if (item.key != nullptr) {
                unset_setting(std::string(item.key->name).c_str());
            }
        }
        for (const common::settings::Key* key : common::settings::kOtherKeys) {
            unset_setting(std::string(key->name).c_str());
        }
    }
    ~SettingsSnapshot() {
        for (const auto& [key, value] : common::settings::all()) {
            if (!saved(key)) {
                unset_setting(key.c_str());
            }
        }
        for (const auto& [key, value] : saved_) {
            if (common::settings::get(key) != value) {
                set_setting(key.c_str(), value);
            }
        }
    }
    SettingsSnapshot(const SettingsSnapshot&) = delete;
    SettingsSnapshot& operator=(const SettingsSnapshot&) = delete;

private:
    bool saved(const std::string& key) const {
        for (const auto& entry : saved_) {
            if (entry.first == key) {
                return true;
            }
        }
        return false;
    }

    common::settings::Updates saved_;
};

} // namespace test_support
