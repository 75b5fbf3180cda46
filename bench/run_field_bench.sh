#!/usr/bin/env bash
# Runs the field-analysis benchmark against the built module (build/install).
# scipy is needed by the benchmark's reference only, so it is installed here
# rather than by tools/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_packages.sh python3-scipy
# Older OpenBLAS settings of this machine slow numpy down; the reference gets
# the library's own choice.
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH="$PWD/${BUILD_DIR:-build}/install" \
  /usr/bin/python3 bench/bench_field.py "$@"
