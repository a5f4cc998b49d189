#!/bin/bash
# Unpacks Debian's aarch64 OpenJDK 17 (and the zlib it needs, and OpenSSL 3,
# which the native library loads for TLS) into DIR and
# writes DIR/java, a command that runs that JVM under qemu-user, for the
# aarch64 JUnit run. The packages are fetched once, into DIR/debs; nothing
# is installed. As root it first adds the arm64 architecture to dpkg if it is
# missing; as another user it prints the commands to do so and stops.
#   tools/aarch64-jdk.sh DIR
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)
packages="openjdk-17-jre-headless:arm64 openjdk-17-jdk-headless:arm64 zlib1g:arm64 libssl3:arm64"
root=$dir/root
jvm=$root/usr/lib/jvm/java-17-openjdk-arm64

if [ ! -x "$jvm/bin/java" ] || ! ls "$root"/usr/lib/aarch64-linux-gnu/libssl.so.3 >/dev/null 2>&1; then
  if ! ls "$dir"/debs/openjdk-17-jdk-headless_*_arm64.deb "$dir"/debs/libssl3_*_arm64.deb >/dev/null 2>&1; then
    if ! command -v apt-get >/dev/null || ! command -v dpkg >/dev/null; then
      echo "The aarch64 JDK comes from Debian's arm64 archive, through apt-get and dpkg, which are missing here."
      echo "Put Debian's arm64 .debs of $packages into $dir/debs to go on."
      exit 1
    fi
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      if [ "$(id -u)" -ne 0 ]; then
        echo "The aarch64 JDK comes from Debian's arm64 archive. Enable it with:"
        echo "  sudo dpkg --add-architecture arm64 && sudo apt-get update"
        exit 1
      fi
      echo "aarch64 JDK: adding the arm64 architecture to dpkg"
      dpkg --add-architecture arm64
      apt-get update -qq
    fi
    mkdir -p "$dir/debs"
    echo "aarch64 JDK: fetching $packages into $dir/debs"
    # apt-get download as root warns that _apt cannot write here; it still works.
    (cd "$dir/debs" && apt-get download -qq $packages 2>&1 | grep -v 'unsandboxed as root' || true)
    ls "$dir"/debs/openjdk-17-jdk-headless_*_arm64.deb >/dev/null 2>&1 || {
      echo "aarch64 JDK: could not fetch it (apt-get update after adding arm64?)"; exit 1; }
  fi
  command -v dpkg-deb >/dev/null || { echo "aarch64 JDK: dpkg-deb is needed to unpack $dir/debs"; exit 1; }
  rm -rf "$root"
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
fi

# The C runtime from the cross toolchain, the JVM's own libraries from the
# unpacked packages. Processes this JVM starts cannot go through the aarch64
# spawn helper (the kernel here runs no aarch64 binary by itself), so they
# are forked and exec'd directly: a child JVM is this command again.
# G_SLICE=always-malloc: qemu's GLib allocator (GLib before 2.76) keeps locks
# of its own that a fork copies held, so a child forked while another
# thread allocates hangs before its exec; malloc's locks survive a fork.
cat > "$dir/java" <<WRAPPER
#!/bin/sh
G_SLICE=always-malloc \\
QEMU_LD_PREFIX=/usr/aarch64-linux-gnu \\
LD_LIBRARY_PATH=$root/lib/aarch64-linux-gnu:$root/usr/lib/aarch64-linux-gnu \\
  exec qemu-aarch64 $jvm/bin/java -Djdk.lang.Process.launchMechanism=FORK "\$@"
WRAPPER
chmod +x "$dir/java"
echo "$root/lib/aarch64-linux-gnu:$root/usr/lib/aarch64-linux-gnu" > "$dir/library-path"
echo "$jvm" > "$dir/java-home"
