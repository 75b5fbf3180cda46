#!/usr/bin/env bash
# Sets up if needed, then runs the example script against the built module.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
bash tools/setup.sh
PYTHONPATH="$PWD/$BUILD_DIR/install" /usr/bin/python3 examples/example.py "$@"
