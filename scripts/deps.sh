#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian packages): as root
# directly, else through sudo. Without either it names the missing packages
# and the command that installs them, and fails.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang lld libclang-rt-14-dev clang-tidy clang-format ccache
      libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev pkg-config
      libsqlite3-dev libsystemd-dev dbus-daemon libpam0g-dev pamtester libpam-wrapper)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  # sudo may ask for a password on a terminal; without one it must not need to.
  if command -v sudo >/dev/null 2>&1 && { [ -t 0 ] || sudo -n true 2>/dev/null; }; then
    as_root=(sudo)
  else
    {
      echo "Missing packages: ${missing[*]}"
      echo "Install them as root (this user cannot use sudo here):"
      echo "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"
    } >&2
    exit 1
  fi
fi
echo "Installing: ${missing[*]}"
# env carries DEBIAN_FRONTEND through sudo, which would otherwise drop it.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
