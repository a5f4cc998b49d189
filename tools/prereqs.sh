#!/bin/bash
# Checks that the Debian packages named as arguments are installed, and
# installs the missing ones as root (apt-get); as another user it prints the
# apt-get line and stops. Where dpkg-query is missing (not Debian, or a
# system without it) it looks for what each package brings instead, a
# program or a file, and goes on when all of them are there.
#   tools/prereqs.sh PACKAGE...
set -uo pipefail

# What each package brings: a program on PATH, or a file (a glob).
brings() {
  case $1 in
    cmake | make) echo "$1" ;;
    g++) echo g++ ;;
    openjdk-17-jdk-headless) echo javac ;;
    libgtest-dev) echo /usr/include/gtest/gtest.h ;;
    libgmock-dev) echo /usr/include/gmock/gmock.h ;;
    googletest) echo /usr/src/googletest/CMakeLists.txt ;;
    libbenchmark-dev) echo /usr/include/benchmark/benchmark.h ;;
    junit5) echo /usr/share/java/junit-platform-console-standalone.jar ;;
    clang) echo clang++ ;;
    libclang-rt-14-dev) echo '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' ;;
    pkgconf) echo pkg-config ;;
    g++-aarch64-linux-gnu) echo aarch64-linux-gnu-g++ ;;
    qemu-user) echo qemu-aarch64 ;;
    gnuplot-nox) echo gnuplot ;;
    *) echo "$1" ;;
  esac
}

present() {
  local what
  what=$(brings "$1")
  case $what in
    /*) compgen -G "$what" >/dev/null ;;
    *) command -v "$what" >/dev/null ;;
  esac
}

missing=""
if command -v dpkg-query >/dev/null; then
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
  done
else
  absent=""
  for p in "$@"; do
    present "$p" || absent="$absent $p ($(brings "$p"))"
  done
  if [ -z "$absent" ]; then
    echo "No dpkg-query here; the tools the packages bring are all present: going on."
    exit 0
  fi
  echo "No dpkg-query here, and these are missing:$absent"
  echo "Install them with your system's package manager."
  exit 1
fi

[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing:$missing"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
else
  echo "Missing packages. Install them with:"
  echo "  sudo apt-get install -y$missing"
  exit 1
fi
