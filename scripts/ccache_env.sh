# Sourced by the build scripts: with ccache installed, compiled objects are
# kept in the home folder and reused by any checkout (paths relative to it).
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.ccache}"
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  # CMake takes these as the default launchers of a fresh build folder.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
