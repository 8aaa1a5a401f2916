#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Fast and silent when they are
# already there; otherwise one apt-get update and one install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev googletest
  libssl-dev libsodium-dev zlib1g-dev libutf8proc-dev libcurl4-openssl-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libglib2.0-dev
  clang libclang-rt-14-dev
  python3 openssl zip unzip libarchive-tools
  # Games are Windows programs run by Wine; the process tests cross-build small ones.
  wine wine64 gcc-mingw-w64-x86-64-win32
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
