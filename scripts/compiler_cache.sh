# Sourced by the build scripts (build.sh, asan.sh, tsan.sh): sets `launcher` to the cmake
# arguments that put ccache in front of the compiler when it is installed (setup.sh installs
# it), or to nothing.
#
# The settings travel inside the launcher (`env KEY=VALUE ccache`), so a later plain
# `cmake --build build` keys its objects as the scripts did:
# - CCACHE_BASEDIR: absolute paths under the source tree (-I, the source file, the
#   precompiled header) enter the key relative to the build folder, so a checkout in another
#   folder (a CI clone) hits what this one compiled;
# - CCACHE_NOHASHDIR: with -g the compiler's working folder is part of the key unless this is
#   set; a cached object's debug information may then name the folder it was compiled in;
# - CCACHE_SLOPPINESS: what ccache needs to cache sources that use a precompiled header
#   (QUENFA_PCH): the header's own defines and time macros, and its fresh modification time;
# - CCACHE_DEPEND: on a miss ccache does not run the preprocessor to key the object (0.3 to
#   0.6 s of CPU a source, about a tenth of a cold build): the key is the source, the flags
#   and every header the compiler's own dependency list (-MD, which Ninja always asks for)
#   names. A hit is what direct mode, ccache's default, already gives: the same source, flags
#   and headers.
launcher=()
if command -v ccache >/dev/null; then
    launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=$src;CCACHE_NOHASHDIR=true;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;CCACHE_DEPEND=true;ccache")
fi
