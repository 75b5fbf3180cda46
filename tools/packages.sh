# The Debian packages the builds need, sourced by tools/setup.sh and
# tools/fuzz.sh so that each script installs them on its own.
# The core, the module and the C++ and Python tests.
BUILD_PACKAGES=(g++ cmake ninja-build cython3 python3-dev python3-numpy python3-h5py python3-lxml
                python3-pytest python3-hypothesis libspdlog-dev libgtest-dev)
# Sanitizer and fuzz builds (tools/fuzz.sh).
SANITIZER_PACKAGES=(clang libclang-rt-14-dev)
