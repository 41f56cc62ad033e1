# Sourced by the build scripts: with ccache installed, compiled objects are
# kept in the home folder and reused by any checkout (paths relative to it).
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.ccache}"
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  # Depend mode: a miss takes the headers from the compiler's -MD list
  # instead of running the preprocessor once more (a cold build's overhead).
  export CCACHE_DEPEND=1
  # The test programs include a precompiled gtest header (no time macros
  # anywhere in the tree; the header is built just before its users).
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # CMake takes these as the default launchers of a fresh build folder.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
