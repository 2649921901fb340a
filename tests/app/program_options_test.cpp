// Tests of the window program's --help and --version without a display.

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Output {
    int exit_code = -1;
    std::string out;
};

// Runs the program with one option and no display at all; standard error is dropped.
Output run_with(const std::string& option) {
    std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '") +
                          test_support::desktop_program() + "' " + option +
                          " </dev/null 2>/dev/null";
    Output run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << test_support::desktop_program();
        return run;
    }
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.out.append(buffer, n);
    }
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class ProgramOptions : public test_support::InTempDir {};

TEST_F(ProgramOptions, VersionAndHelpAnswerWithoutADisplayOrAnyFile) {
    Output version = run_with("--version");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string("quenfa ") + QUENFA_VERSION + "\n");

    Output help = run_with("--help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Uso: quenfa [--help | --version]\n", 0), 0u) << help.out;

    // Neither starts the program: no settings file, no temporary logo.
    EXPECT_TRUE(std::filesystem::is_empty("."));
}

} // namespace
