#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and demo the updater,
# skipping what is already there. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libwxgtk3.2-dev libgtk-3-dev libcurl4-openssl-dev libsodium-dev libisal-dev libgtest-dev
  libzck-dev zchunk libzstd-dev zstd libssl-dev
  python3 curl gzip isal minisign openssl nginx-light varnish
  clang libclang-rt-14-dev zlib1g-dev
  xvfb xauth openbox x11-utils xdotool wmctrl imagemagick desktop-file-utils
  tinyproxy microsocks iproute2 util-linux strace faketime
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
