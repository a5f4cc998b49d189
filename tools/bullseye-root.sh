#!/bin/bash
# A Debian 11 (bullseye: glibc 2.31, g++ 10) root in a build tree, in which
# the jar's libraries are built, so that they load on every glibc from 2.28
# on, and in which an old JVM loads them for the tests.
#
#   tools/bullseye-root.sh make DIR
#       Makes DIR/root once: debootstrap, then g++, the aarch64 cross g++ and
#       OpenJDK 17's runtime, from Debian's archive (ZUN_BULLSEYE_MIRROR, when
#       set, names another mirror of it); and the aarch64 runtime of OpenJDK
#       17 unpacked in DIR/root/opt/arm64. Writes DIR/bin/: a command for
#       each of the root's compilers and archivers, which runs it on this
#       source tree's files (for cmake/bullseye.cmake), and java-aarch64,
#       which runs that aarch64 JVM under qemu-user on the root's aarch64
#       glibc (2.31).
#   tools/bullseye-root.sh run DIR [--bind PATH]... -- COMMAND...
#       Runs COMMAND in DIR/root, in the current directory, with /proc, this
#       source tree and each PATH (read-only) seen at their own paths.
#
# Both need root (debootstrap, chroot, mount). As another user, or where
# debootstrap cannot be had, they say why and exit 77, which the tests take
# as their reason to skip (the Makefile uses the root only as root). Every
# mount is made in a mount namespace of the command's own (unshare), so
# none outlives it and rm -rf of the build tree never reaches through one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd -P)
NOT_HERE=77
# What the root holds beside debootstrap's minimal base, and the aarch64
# packages unpacked in it. A change here makes the root again.
PACKAGES="g++ g++-aarch64-linux-gnu openjdk-17-jre-headless"
ARM64_PACKAGES="openjdk-17-jre-headless:arm64 zlib1g:arm64"

not_here() {
  echo "bullseye root: $*" >&2
  exit $NOT_HERE
}

usage() {
  echo "usage: tools/bullseye-root.sh make DIR | run DIR [--bind PATH]... -- COMMAND..." >&2
  exit 2
}

[ $# -ge 2 ] || usage
verb=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd -P)
root=$dir/root
shift 2
[ "$(id -u)" -eq 0 ] || not_here "needs root (debootstrap, chroot, mount); this is $(id -un)"
command -v unshare >/dev/null && command -v chroot >/dev/null || not_here "unshare and chroot are missing"

# Runs "$@" with this tree and each --bind PATH (read-only) mounted at its
# own path inside the root, and /proc, in a new mount namespace; the mounts
# go with it.
in_root() {
  local binds=("$here")
  while [ "${1:-}" = --bind ]; do
    binds+=("$(cd "$2" && pwd -P)")
    shift 2
  done
  [ "${1:-}" = -- ] && shift
  [ $# -gt 0 ] || usage
  local cwd
  cwd=$(pwd -P)
  # The script the namespace runs: each bind, /proc, then the command in the
  # root, at the same directory, with a plain environment.
  unshare --mount --propagation private -- /bin/bash -c '
    set -e
    root=$1 cwd=$2 n=$3
    shift 3
    for ((i = 0; i < n; i++)); do
      mkdir -p "$root$1"
      mount --bind "$1" "$root$1"
      [ $i -eq 0 ] || mount -o remount,bind,ro "$root$1"
      shift
    done
    mount -t proc proc "$root/proc"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
      /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
  ' in-root "$root" "$cwd" "${#binds[@]}" "${binds[@]}" "$@"
}

case $verb in
run)
  [ -f "$root/.zunjava-packages" ] || not_here "$root is not made yet (tools/bullseye-root.sh make $dir)"
  in_root "$@"
  ;;
make)
  [ $# -eq 0 ] || usage
  if [ "$(cat "$root/.zunjava-packages" 2>/dev/null)" != "$PACKAGES $ARM64_PACKAGES" ]; then
    command -v debootstrap >/dev/null || "$here/tools/prereqs.sh" debootstrap ||
      not_here "debootstrap is missing (Debian's package debootstrap)"
    start=$(date +%s)
    rm -rf "$root" "$root.new"
    echo "bullseye root: debootstrap into $root"
    # Its own mount namespace too: what debootstrap mounts in the root goes
    # when it ends, however it ends.
    if ! unshare --mount --propagation private -- \
      debootstrap --variant=minbase bullseye "$root.new" ${ZUN_BULLSEYE_MIRROR:-} >"$dir/debootstrap.log" 2>&1; then
      tail -n 20 "$dir/debootstrap.log" >&2
      echo "bullseye root: debootstrap failed (the whole log: $dir/debootstrap.log)" >&2
      exit 1
    fi
    mv "$root.new" "$root"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    echo "bullseye root: $PACKAGES"
    if ! in_root -- /bin/sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends $PACKAGES && apt-get clean" >"$dir/packages.log" 2>&1; then
      tail -n 20 "$dir/packages.log" >&2
      echo "bullseye root: installing $PACKAGES failed (the whole log: $dir/packages.log)" >&2
      exit 1
    fi
    # The aarch64 JVM is only unpacked: the root cannot run it, qemu-user
    # does, with the aarch64 C runtime of the cross compiler's packages.
    echo "bullseye root: $ARM64_PACKAGES, unpacked in $root/opt/arm64"
    if ! in_root -- /bin/sh -c "dpkg --add-architecture arm64 && apt-get update -qq && rm -rf /opt/arm64 /opt/arm64-debs &&
        mkdir -p /opt/arm64-debs && cd /opt/arm64-debs && apt-get download -qq $ARM64_PACKAGES &&
        for deb in *.deb; do dpkg-deb -x \$deb /opt/arm64; done && rm -rf /opt/arm64-debs /var/lib/apt/lists/*" >"$dir/arm64.log" 2>&1; then
      tail -n 20 "$dir/arm64.log" >&2
      echo "bullseye root: fetching $ARM64_PACKAGES failed (the whole log: $dir/arm64.log)" >&2
      exit 1
    fi
    echo "$PACKAGES $ARM64_PACKAGES" >"$root/.zunjava-packages"
    echo "bullseye root: made in $(($(date +%s) - start)) s: $(in_root -- ldd --version | head -n 1)"
  fi
  # The compilers and archivers, as commands of this side: each runs its
  # namesake in the root, on this tree's files, the JNI headers of this
  # side's JDK (the same in every JDK) and the sources of CMake's own
  # checks.
  jdk=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
  [ -d "$jdk/include" ] || { echo "bullseye root: no JNI headers in $jdk/include" >&2; exit 1; }
  echo 'message("${CMAKE_ROOT}")' >"$dir/cmake-root.cmake"
  modules=$(cmake -P "$dir/cmake-root.cmake" 2>&1)
  [ -d "$modules/Modules" ] || { echo "bullseye root: CMake's modules are not in '$modules'" >&2; exit 1; }
  mkdir -p "$dir/bin"
  for arch in x86_64 aarch64; do
    for tool in gcc g++ ar ranlib; do
      cat >"$dir/bin/$arch-linux-gnu-$tool" <<EOF
#!/bin/sh
exec "$here/tools/bullseye-root.sh" run "$dir" --bind "$jdk/include" --bind "$modules" -- $arch-linux-gnu-$tool "\$@"
EOF
      chmod +x "$dir/bin/$arch-linux-gnu-$tool"
    done
  done
  arm64=$root/opt/arm64
  cat >"$dir/bin/java-aarch64" <<EOF
#!/bin/sh
QEMU_LD_PREFIX=$root/usr/aarch64-linux-gnu \\
LD_LIBRARY_PATH=$arm64/lib/aarch64-linux-gnu:$arm64/usr/lib/aarch64-linux-gnu \\
  exec qemu-aarch64 $arm64/usr/lib/jvm/java-17-openjdk-arm64/bin/java "\$@"
EOF
  chmod +x "$dir/bin/java-aarch64"
  ;;
*)
  usage
  ;;
esac
