#!/usr/bin/env bash
# The policy engine's figures, from bench/run (argument: the build folder).
set -euo pipefail
build=${1:-$(dirname "$0")/../../../build}
cmake --build "$build" --target bench_policy >/dev/null
exec "$build/bin/bench_policy" "$(cd "$(dirname "$0")" && pwd)/reference.py"
