// Where the tests find the source tree and the programs they start.

#pragma once

// Where the tests find the source tree and the programs they start, fixed when the build was
// configured. Only build_paths.cpp is compiled with these paths: every other test source then
// compiles to the same object whatever folder the tree was checked out in, so the compiler
// cache serves it to any checkout (scripts/build.sh sets CCACHE_BASEDIR).
namespace test_support {

// The top of the source tree ("…/examples/facturas_ejemplo.csv" lies under it).
const char* source_dir();
// The source tree's examples/ folder.
const char* examples_dir();
// The built programs: quenfa, quenfa-cli and quenfa-sim.
const char* desktop_program();
const char* cli_program();
const char* sim_program();

} // namespace test_support
