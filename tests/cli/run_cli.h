#pragma once

#include <string>
#include <vector>

namespace test_support {

struct CliResult {
    int exit_code = -1;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs quenfa-cli with `args` in the current folder, with no standard input, and waits.
CliResult run_cli(const std::vector<std::string>& args);

} // namespace test_support
