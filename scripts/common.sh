# Shared settings for the project's scripts; sourced, not run.
# PYTHON is the interpreter to build for and test with (Debian's python3.11 by
# default: the one Debian's meson-python, pytest and hypothesis install for).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Debian 12's own interpreters: the release one and the debug one (Py_DEBUG).
SYSTEM_PYTHON=/usr/bin/python3.11
SYSTEM_DEBUG_PYTHON=/usr/bin/python3.11-dbg
PYTHON=${PYTHON:-$SYSTEM_PYTHON}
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

# What scripts/auditwheel runs with (patchelf and strip for its repair).
AUDITWHEEL_NEEDS=(python3-pyelftools python3-packaging patchelf binutils)
# (The wheel builder is unstable's meson-python: scripts/apt.sh.)
BUILD_PACKAGES=(g++ python3.11-dev python3.11-venv meson ninja-build python3-build
  "${AUDITWHEEL_NEEDS[@]}")
# What unstable's twine (scripts/twine) imports from Debian 12.
TWINE_NEEDS=(python3-readme-renderer python3-requests-toolbelt python3-rfc3986 python3-requests
  python3-urllib3 python3-keyring python3-markdown-it)
TEST_PACKAGES=(python3-pytest python3-pytest-xdist python3-hypothesis python3-mypy gdb
  "${TWINE_NEEDS[@]}")

# write_if_changed FILE TEXT: writes TEXT (and a newline) to FILE unless FILE
# holds it already, so that meson sees an unchanged machine file as unchanged.
write_if_changed() {
  [ -f "$1" ] && [ "$(cat "$1")" = "$2" ] && return 0
  printf '%s\n' "$2" > "$1"
}

# meson_tree SOURCE DIR [meson args...]: configures DIR (once) from the meson
# project in SOURCE for $PYTHON, with $MESON (default: meson on PATH), and
# builds it.
meson_tree() {
  local source=$1 dir=$2; shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    local native="$dir.native.ini"
    mkdir -p "$(dirname "$dir")"
    printf "[binaries]\npython = '%s'\n" "$PYTHON" > "$native"
    "${MESON:-meson}" setup "$dir" "$source" --native-file "$native" "$@" >&2 || return 1
  fi
  # Explicit returns: inside $(...), set -e is off, and a failed build must
  # not hand on the object that an earlier build left.
  ninja -C "$dir" >&2 || return 1
}

# meson_build DIR [meson args...]: builds the module into DIR (meson_tree) and
# prints the path of the extension module.
meson_build() {
  meson_tree "$ROOT" "$@" || return 1
  ls "$1"/tav/version*.so
}

# How the module is built for a debug interpreter: unoptimised, with assertions.
DEBUG_BUILD_OPTIONS=(-Dbuildtype=debug -Doptimization=0 -Db_ndebug=false)

# meson_build_debug DIR [meson args...]: meson_build with DEBUG_BUILD_OPTIONS.
meson_build_debug() {
  meson_build "$1" "${DEBUG_BUILD_OPTIONS[@]}" "${@:2}"
}
