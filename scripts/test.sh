#!/bin/sh
# Builds everything under AddressSanitizer + UBSan in build-asan/ and runs every test.
set -eu
cd "$(dirname "$0")/.."
./scripts/ensure-packages.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREVAULT_SANITIZE=ON \
  -DBREVAULT_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 300
