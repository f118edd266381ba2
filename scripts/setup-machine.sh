#!/usr/bin/env bash
# Installs what the build and the test suite need on a fresh Debian machine of this kind.
# Runs apt-get only for packages that are missing, so a second run is quick.
set -euo pipefail

packages=(cmake ninja-build g++ g++-multilib clang lld llvm googletest libgtest-dev libgmock-dev
          libbenchmark-dev libunicorn-dev qemu-system-x86 qemu-user ovmf ovmf-ia32 mtools
          libclang-rt-14-dev clang-format python3 nlohmann-json3-dev liblzma-dev uefitool-cli gdb
          qemu-efi-aarch64 qemu-efi-arm)
# GNU time: the peak memory of each case in the crafted-input test's report.
packages+=(time)
# The release: lintian checks the Debian package (tests/release).
packages+=(lintian)

# One dpkg-query for all of them: the warm main command pays for this on every run.
missing=()
declare -A installed=()
while read -r name state; do
  [ "$state" = "installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
