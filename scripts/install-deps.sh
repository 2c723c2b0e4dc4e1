#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: apt-get runs only when a package is missing, and updates its lists once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git time openssl ccache
  clang-format-14 clang-16 libclang-rt-16-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev libre2-dev libsnappy-dev libzip-dev
  libfmt-dev libgoogle-perftools-dev libopentracing-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev  # the JSON benchmark's yardstick only; nothing else links it
  nlohmann-json3-dev libcpp-httplib-dev
  memcached libmemcached-tools xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
