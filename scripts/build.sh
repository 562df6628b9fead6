#!/usr/bin/env bash
# Configures and builds the project into build/ (the executable lands at
# build/bin/vigilor). Extra arguments go to the CMake configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIGILOR_WERROR=ON "$@"
cmake --build "$root/build" -j "$(nproc)"
