#!/bin/sh
# Builds the release binaries in build/ and starts the server from the repository root,
# with configs/config.json (loopback only) and its data in ./data.
set -eu
cd "$(dirname "$0")/.."
./scripts/ensure-packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target server sqlterm
exec ./build/apps/server/server
