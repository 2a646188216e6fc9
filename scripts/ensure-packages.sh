#!/bin/sh
# Installs the Debian packages Brevault builds and tests with, only those that are missing.
set -eu
PACKAGES="g++ cmake ninja-build pkg-config libfmt-dev nlohmann-json3-dev zlib1g-dev
libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev libedit-dev libsodium-dev
libssl-dev openssl python3 libdeflate-dev"
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
