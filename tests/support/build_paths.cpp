// The source and build paths, the one test object compiled with an absolute path.

#include "tests/support/build_paths.h"

namespace test_support {

const char* source_dir() {
    return QUENFA_SOURCE_DIR;
}

const char* examples_dir() {
    return QUENFA_SOURCE_DIR "/examples";
}

const char* desktop_program() {
    return QUENFA_PROGRAM;
}

const char* cli_program() {
    return QUENFA_CLI_PATH;
}

const char* sim_program() {
    return QUENFA_SIM_PATH;
}

} // namespace test_support
