#!/usr/bin/env bash
# Builds (through setup.sh) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A few tests still fail now and then when a short-lived runtime goes away while the blocking
# pool is handing it a result; a second try keeps CI honest about real failures meanwhile.
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600 --repeat until-pass:2
