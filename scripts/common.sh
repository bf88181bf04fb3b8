# Shared settings for the project's scripts; sourced, not run.
# PYTHON is the interpreter to build for and test with (Debian's python3.11 by
# default: the one Debian's meson-python, pytest and hypothesis install for).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3.11}
export PYTHONDONTWRITEBYTECODE=1

# Installs the Debian packages that are missing; a no-op when all are there.
ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

BUILD_PACKAGES=(g++ python3.11-dev python3.11-venv meson ninja-build python3-mesonpy python3-build patchelf binutils)
TEST_PACKAGES=(python3-pytest python3-hypothesis python3-mypy python3-pyelftools twine)

# meson_build DIR [meson args...]: configures (once) and builds DIR; prints the
# path of the built extension module.
meson_build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    local native="$dir.native.ini"
    mkdir -p "$(dirname "$dir")"
    printf "[binaries]\npython = '%s'\n" "$PYTHON" > "$native"
    meson setup "$dir" "$ROOT" --native-file "$native" "$@" >&2
  fi
  ninja -C "$dir" >&2
  ls "$dir"/tav/version*.so
}
