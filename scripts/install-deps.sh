#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Fast and silent when they are
# already there; otherwise one apt-get update and one install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev googletest
  libssl-dev libsodium-dev zlib1g-dev libutf8proc-dev libcurl4-openssl-dev
  libisal-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libglib2.0-dev
  clang libclang-rt-14-dev
  # make lint: the C++ layout with clang-format 14 (the tree is kept with that version), the
  # static analysis with clang-tidy 22 (scripts/tidy.sh)
  clang-format clang-tidy-22
  python3 openssl zip unzip libarchive-tools
  chromium
  # desktop shell: window, web view, packed page, window tests under Xvfb
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev xvfb xauth webkit2gtk-driver
  # the end-to-end run clicks the window's native parts with the real pointer
  xdotool x11-utils
  # Games are Windows programs run by Wine; the process tests cross-build small ones.
  wine wine64 gcc-mingw-w64-x86-64-win32
  # The self-update tests sign updates with a key pair made at test time.
  minisign
  # Libraries on FUSE drives: the real-mount tests format and mount NTFS and exFAT loop files.
  ntfs-3g exfatprogs exfat-fuse
)

# One query for all of them: a warm `make demo` runs this every time.
declare -A installed=()
while read -r name want ok state; do
  [ "$want $ok $state" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} Debian packages with apt-get (compilers, GTK and WebKitGTK, Wine,"
  echo "              Chromium for the page's tests; several minutes on a fresh machine, once): ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page is built with Node.js and npm (its npm packages are installed by `make ui`'s npm ci).
# The machines carry Node.js 20; Debian's own package is the fallback when it is missing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing nodejs npm"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
node_version=$(node -p 'process.versions.node')
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "install-deps: Node.js ${node_version} is too old for the page's build (20.19 or later needed)" >&2
  exit 1
fi
