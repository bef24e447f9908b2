#!/usr/bin/env bash
# The simulator's scale check, from bench/run (argument: the build folder).
set -euo pipefail
build=${1:-$(dirname "$0")/../../../build}
cmake --build "$build" --target devicesim >/dev/null
exec /usr/bin/python3 "$(dirname "$0")/scale.py" --binary "$build/bin/devicesim"
