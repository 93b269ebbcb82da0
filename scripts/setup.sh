#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per call.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ccache lld
  clang libclang-rt-14-dev clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libssl-dev libsodium-dev libcurl4-openssl-dev libicu-dev libfmt-dev
  python3 strace
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev libxtst-dev
  chromium xvfb xauth dbus dbus-x11 fonts-noto-cjk imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The pages are built with node and npm; a machine that has them from elsewhere keeps them.
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
