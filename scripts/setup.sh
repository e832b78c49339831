#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get only adds what is missing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # build
  cmake ninja-build g++ clang pkg-config
  # libraries
  zlib1g-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libcli11-dev
  # compressed audio (miru_audio)
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # fuzzing and sanitizer runtimes for clang
  libclang-rt-14-dev
  # tools users trust, used by the tests to check what we produce
  genisoimage xorriso libcdio-utils sox udftools p7zip-full bchunk cdrdao
  ffmpeg cuetools
  # DVD-Video: authoring a small VIDEO_TS and listing the titles of an image
  dvdauthor lsdvd
  # profiling the benchmarks
  linux-perf
  # the real-kernel guest for the system pass-through tests
  qemu-system-x86 linux-image-amd64 busybox-static cpio
  # the application: Qt 6 Widgets, headless X for its tests,
  # and the desktop-integration checkers
  qt6-base-dev xvfb xauth xdotool imagemagick desktop-file-utils
  libglib2.0-bin shared-mime-info x11-utils dbus-daemon
  # the window read through accessibility, and a system tray for it
  at-spi2-core python3-pyatspi trayer
  # X clients for the tests: window close requests and a real drag-and-drop source
  python3-xlib
  # stand-in StatusNotifier watchers on the tests' session bus
  python3-dbus python3-gi
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
