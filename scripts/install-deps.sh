#!/usr/bin/env bash
# Installs the Debian packages the build, tests, demo and benchmarks need,
# only where they are missing (as root, or through sudo).
set -euo pipefail
packages=(
    cmake ninja-build g++ g++-multilib pkg-config binutils
    qemu-user
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    libspdlog-dev libfmt-dev libexpat1-dev libpugixml-dev libmsgpack-dev
    zlib1g-dev libssl-dev openssl dnsmasq-base
    python3 iproute2 socat libevent-dev libc-ares-dev rapidjson-dev microsocks stunnel4 busybox
    libssl-dev:i386
)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# The 32-bit build's test security module links the i386 OpenSSL.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
