# Shared by scripts/demo and scripts/test: installs missing Debian packages
# (apt-get, through sudo when not root) and configures/builds a build tree.
# Both steps are idempotent: nothing is installed or rebuilt twice.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

PACKAGES=(build-essential cmake ninja-build pkg-config git
          googletest libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev clang-format clang-tidy nlohmann-json3-dev
          libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev libjs-chart.js
          chromium chromium-driver python3-selenium
          python3-dev pybind11-dev python3-pybind11 python3-pytest python3-zmq
          libczmq-dev libzmq3-dev libusb-1.0-0-dev umockdev libumockdev-dev
          iproute2 util-linux procps
          debhelper dh-python dpkg-dev lintian
          python3-venv python3-pip python3-setuptools python3-wheel python3-setuptools-whl python3-wheel-whl
          mypy python3-labgrid prometheus)

ensure_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}"
    local SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q || true
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# build_tree <dir> [cmake args...]: configures once, then builds incrementally.
build_tree() {
    local dir=$1; shift
    if [ ! -f "$ROOT/$dir/build.ninja" ]; then
        cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@"
    fi
    cmake --build "$ROOT/$dir" -j "$JOBS"
}
