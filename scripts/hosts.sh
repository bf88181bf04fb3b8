# The interpreters the module can be built for and tested with here: which legs
# there are, where each interpreter comes from, how to run it and how to build
# for it, and which runs of the suite each one makes. Sourced after common.sh.
# scripts/hosts-setup makes what this machine lacks; scripts/hosts prints the
# table; scripts/test runs its legs, and scripts/mutate names its legs after it.
#
# A leg is three words: VERSION ARCH KIND, ARCH a Debian architecture (amd64,
# arm64), KIND release or debug (Py_DEBUG; host_debug says which). VERSION is
# the minor version ("3.13"), or the minor version and the Debian suite of
# another patch release of it ("3.13-sid": unstable's newest 3.13 beside
# Debian 13's), or the minor version of an interpreter built here against
# musl instead of glibc ("3.11-musl": host_musl). The suite names the leg the
# same way (pytest's --leg), so that its test ids carry it.

# Sysroots of Debian 13 and unstable, Debian 13's meson, unstable's tools
# (scripts/apt.sh) and the run wrappers (made by scripts/hosts-setup).
HOSTS=${TAV_HOSTS:-$ROOT/build/hosts}
# Debian 12's arm64 python3.11 (made by scripts/hosts-setup).
ARM64_SYSROOT=${TAV_ARM64_SYSROOT:-$ROOT/build/arm64-sysroot}
# The x86_64 release build that this machine kind ships in root's home; there
# is no arm64 3.12 to be had here.
PYENV_PYTHON312=${TAV_PYTHON312:-${PYENV_ROOT:-/root/.pyenv}/versions/3.12.1/bin/python3.12}

HOST_LEGS=(
  "3.11 amd64 release" "3.11 amd64 debug" "3.11 arm64 release"
  "3.12 amd64 release"
  "3.13 amd64 release" "3.13 amd64 debug" "3.13 arm64 release" "3.13 arm64 debug"
  "3.13-sid amd64 release" "3.13-sid amd64 debug"
  "3.14 amd64 release" "3.14 amd64 debug" "3.14 arm64 release" "3.14 arm64 debug"
  "3.15 amd64 release" "3.15 amd64 debug" "3.15 arm64 release" "3.15 arm64 debug"
  "3.13t amd64 release" "3.13t amd64 debug" "3.13t arm64 release"
  "3.11-musl amd64 release" "3.13-musl amd64 release"
  "3.11-musl arm64 release" "3.13-musl arm64 release"
)
# The versions whose amd64 release interpreter also runs the suite against a
# sanitizer build of the module (scripts/test-asan VERSION).
# shellcheck disable=SC2034  # read by scripts/test and scripts/mutate
ASAN_VERSIONS=(3.11 3.14 3.15)

# host_debug KIND: true for a debug interpreter (Py_DEBUG: reference totals,
# _testcapi's allocation faults, "d" in its file and ABI names), false for a
# release one and for the ThreadSanitizer build (tsan); fails with a message
# for any other kind. Every script asks this, never the kind's name.
host_debug() {
  case $1 in
    debug) return 0 ;;
    release | tsan) return 1 ;;
    *) echo "unknown kind of interpreter: $1 (release or debug)" >&2; exit 2 ;;
  esac
}

# leg_runs VERSION ARCH KIND: the runs of the suite that the leg makes,
# comma-separated: those of the table in tests/runs.py for its class of leg.
# A release interpreter runs the main suite; a debug one the reference-count,
# bad-input, allocation-failure and hit-window legs, and the version tests (the debug
# object under the other debug interpreters, warned, then refused). The
# free-threaded debug interpreter, built here, is no packaged-debug leg: it
# leaves out allocation failure (under it its own PyList_New (3.13.15,
# Objects/listobject.c:290) releases a list taken from its free list before
# setting the list's items when it cannot allocate them, and list_dealloc then
# releases stale pointers: the paths' list displays end in a segmentation
# fault there).
leg_runs() {
  if ! host_debug "$3"; then suite_runs release
  elif host_from_source "$@"; then suite_runs debug
  else suite_runs debug packaged-debug
  fi
}

# suite_runs CLASS...: the runs of the suite (tests/runs.py) that legs of those
# classes make, comma-separated.
suite_runs() { "$SYSTEM_PYTHON" "$ROOT/tests/runs.py" "$@"; }

# leg_in_test_command VERSION ARCH KIND: scripts/test runs the leg. Not the
# emulated debug interpreters: they start a hundred times slower than native
# ones, too slow for CI.
leg_in_test_command() { [ "$2" = amd64 ] || ! host_debug "$3"; }

# host_minor VERSION: the minor version of a leg's VERSION word ("3.13" of
# "3.13-sid").
host_minor() { echo "${1%%-*}"; }

# host_from_source VERSION ARCH KIND: the leg's interpreter is built here from
# source (scripts/hosts-setup): 3.13t (no free-threaded CPython is packaged in
# Debian), from Debian unstable's python3.13 source package (arm64
# cross-built), and the musl ones (Debian packages none), from the source of
# that version's glibc leg.
host_from_source() { [ "$1" = 3.13t ] || host_musl "$1"; }

# host_musl VERSION: the leg's interpreter runs on musl, not glibc: its
# wheels are musllinux ones, and the version tests load its object into the
# other musl interpreters only.
host_musl() { [[ $1 == *-musl ]]; }

# host_source_suite VERSION: the Debian suite whose source package of that
# version an interpreter is built from: Debian 12's 3.11.2, unstable's 3.13
# (the newest it serves: its newer sources answer 404).
host_source_suite() {
  case $(host_minor "$1") in
    3.11) echo bookworm ;;
    *) echo sid ;;
  esac
}

# musl_triplet ARCH: the GNU triplet of musl on that architecture.
musl_triplet() { case $1 in amd64) echo x86_64-linux-musl ;; arm64) echo aarch64-linux-musl ;; esac; }

# musl_sysroot ARCH: Debian 12's musl for that architecture, unpacked, with
# the compiler wrappers (bin/cc, bin/c++) that build against it, and the
# static zlib and libffi built with them (deps/); made by scripts/hosts-setup.
musl_sysroot() { echo "$HOSTS/musl-$1"; }

# musl_qemu_root ARCH: the folder that qemu's -L names for the arm64 musl
# interpreters: musl's loader alone, under the name that they give it
# (scripts/hosts-setup: musl_emulated_loader).
musl_qemu_root() { echo "$(musl_sysroot "$1")/qemu-root"; }

# host_qemu_root VERSION ARCH: the folder that qemu's -L names for an arm64
# interpreter, where its loader and libraries are: its sysroot; for a musl
# one musl_qemu_root; for 3.13t, which is cross-built against Debian 12's
# arm64 packages, Debian 12's arm64 sysroot (the 3.11 leg's).
host_qemu_root() {
  if host_musl "$1"; then musl_qemu_root "$2"
  elif [ "$1" = 3.13t ]; then echo "$ARM64_SYSROOT"
  else host_sysroot "$1" "$2"
  fi
}

# The free-threaded interpreter built with ThreadSanitizer: not a leg of the
# suite (scripts/hosts-setup --tsan makes it; scripts/test-threads 3.13t runs
# the thread legs under it).
TSAN_LEG="3.13t amd64 tsan"

# host_prefix VERSION ARCH KIND: where an interpreter built from source is
# installed.
host_prefix() { echo "$HOSTS/$1-$2-$3"; }

# host_suite VERSION: the Debian suite whose packages make that version's
# sysroots; fails for the versions that are on this machine already.
host_suite() {
  case $1 in
    3.13) echo trixie ;;
    3.14 | 3.15 | *-sid) echo sid ;;
    *) return 1 ;;
  esac
}

# host_known VERSION ARCH KIND: the leg is one of HOST_LEGS.
host_known() {
  local leg
  [ "$*" = "$TSAN_LEG" ] && return 0
  for leg in "${HOST_LEGS[@]}"; do [ "$leg" = "$*" ] && return 0; done
  return 1
}

# host_sysroot VERSION ARCH: the sysroot holding that interpreter; fails for
# the ones installed on this machine.
host_sysroot() {
  if host_suite "$1" >/dev/null; then echo "$HOSTS/$1-$2"
  elif [ "$1 $2" = "3.11 arm64" ]; then echo "$ARM64_SYSROOT"
  else return 1
  fi
}

# host_binary VERSION KIND: the interpreter's file name in a sysroot's usr/bin.
host_binary() {
  local minor
  minor=$(host_minor "$1")
  if host_debug "$2"; then echo "python${minor}d"; else echo "python$minor"; fi
}

# host_python VERSION ARCH KIND: the command that runs the leg's interpreter
# (for a sysroot, the wrapper that scripts/hosts-setup writes).
host_python() {
  host_known "$@" || { echo "unknown interpreter: $*" >&2; return 1; }
  case "$*" in
    "3.11 amd64 release") echo "$SYSTEM_PYTHON" ;;
    "3.11 amd64 debug") echo "$SYSTEM_DEBUG_PYTHON" ;;
    "3.11 arm64 release") echo "$ROOT/scripts/arm64-python" ;;
    "3.12 amd64 release") echo "$PYENV_PYTHON312" ;;
    "$TSAN_LEG") echo "$HOSTS/bin/python$1-tsan-$2" ;;
    # python3.13-amd64, python3.13d-amd64, python3.13-sid-amd64, ...
    *) echo "$HOSTS/bin/$(host_binary "$1" "$3")${1#"$(host_minor "$1")"}-$2" ;;
  esac
}

# host_ready VERSION ARCH KIND: the leg's interpreter is there, its sysroot (if
# any) complete, and arm64 can be emulated.
host_ready() {
  local python sysroot
  python=$(host_python "$@") && [ -x "$python" ] || return 1
  if host_from_source "$@"; then [ -f "$(host_prefix "$@")/.built" ]; return; fi
  if sysroot=$(host_sysroot "$1" "$2"); then [ -f "$sysroot/.packages" ] || return 1; fi
  [ "$2" = amd64 ] || command -v qemu-aarch64-static >/dev/null
}

# What an arm64 build and its tests need on this machine: Debian's aarch64
# toolchain, qemu user-mode emulation and the arm64 CPython 3.11 headers
# (multiarch, beside the native ones).
ARM64_PACKAGES=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static
  libpython3.11-dev:arm64 python3-pytest-xdist)

# arm64_tools: installs ARM64_PACKAGES when missing (adding the arm64
# architecture to dpkg first).
arm64_tools() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  if ! grep -qx arm64 <<<"$(dpkg --print-foreign-architectures)"; then
    echo "adding the arm64 architecture" >&2
    $sudo dpkg --add-architecture arm64
  fi
  ensure_packages "${ARM64_PACKAGES[@]}"
}

# host_setup VERSION ARCH KIND: makes the leg's interpreter when it is missing
# (saying so; scripts/hosts-setup VERSION ARCH KIND), and installs what the
# leg builds with: Debian 12's debug interpreter with its _testcapi, the arm64
# tools. Fails for a leg that cannot be made here (3.12 comes with the machine
# or not at all).
host_setup() {
  host_known "$@" || { echo "unknown interpreter: $*" >&2; return 1; }
  if [ "$1 $2 $3" = "3.11 amd64 debug" ]; then
    ensure_packages python3.11-dbg libpython3.11-dbg
  elif [ "$2" = arm64 ]; then
    arm64_tools || return 1
  fi
  host_ready "$@" && return 0
  if ! host_sysroot "$1" "$2" >/dev/null && ! host_from_source "$@"; then
    echo "interpreter $* is missing, and this machine cannot have it" >&2
    return 1
  fi
  echo "interpreter $* is missing: making it (scripts/hosts-setup $*)" >&2
  "$ROOT/scripts/hosts-setup" "$@" >/dev/null && host_ready "$@"
}

# host_legs: the legs that are ready, one "VERSION ARCH KIND" a line.
host_legs() {
  local leg
  for leg in "${HOST_LEGS[@]}"; do
    # shellcheck disable=SC2086  # a leg is three words
    if host_ready $leg; then echo "$leg"; fi
  done
}

# host_debian_version VERSION ARCH KIND: the interpreter's Debian package and
# its version ("python3.13-dbg 3.13.5-2+deb13u5"); fails for 3.12, which is
# not Debian's.
host_debian_version() {
  local package sysroot version
  [ "$1" = 3.12 ] && return 1
  if host_from_source "$@"; then
    echo "source $(cat "$(host_prefix "$@")/.versions" 2>/dev/null || echo '(unknown)')"
    return 0
  fi
  package=python$(host_minor "$1")
  if host_debug "$3"; then package=$package-dbg; fi
  if sysroot=$(host_sysroot "$1" "$2"); then
    # sysroot_unpack writes one "package version architecture" line per package.
    version=$(awk -v p="$package" '$1 == p { print $2 }' "$sysroot/.versions" 2>/dev/null)
    # Debian 12's arm64 sysroot holds the interpreter's -minimal package alone.
    [ -n "$version" ] ||
      version=$(awk -v p="$package-minimal" '$1 == p { print $2 }' "$sysroot/.versions" 2>/dev/null)
  else
    version=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null)
  fi
  echo "$package ${version:-(unknown)}"
}

# host_describe VERSION ARCH KIND: one line naming the interpreter that a leg
# runs: its sys.version and, where there is one, its Debian package version.
host_describe() {
  local python about debian
  python=$(host_python "$@") || return 1
  about=$("$python" -c 'import sys; print(sys.version.replace("\n", " "))') || return 1
  if debian=$(host_debian_version "$@"); then about="$about; Debian $debian"; fi
  echo "$1 $2 $3: $about"
}

# host_pip_wheel VERSION ARCH: a pip wheel that runs on that interpreter (pip
# runs from its wheel on PYTHONPATH): the sysroot's own, 3.12's bundled one,
# else Debian 12's.
host_pip_wheel() {
  local sysroot wheels=/usr/share/python-wheels
  if [ "$1" = 3.12 ]; then wheels=${PYENV_PYTHON312%/bin/*}/lib/python3.12/ensurepip/_bundled
  elif host_from_source "$1" "$2" release; then
    wheels=$(host_prefix "$1" "$2" release)/lib/python$(host_minor "$1")/ensurepip/_bundled
  elif sysroot=$(host_sysroot "$1" "$2") && [ "$1" != 3.11 ]; then wheels=$sysroot/usr/share/python-wheels
  fi
  compgen -G "$wheels/pip-*.whl" | sort -V | tail -n 1 | grep .
}

# host_venv_run VERSION ARCH VENV ARG...: runs the interpreter of VENV, a venv
# of that leg's interpreter (emulated for arm64).
host_venv_run() {
  if [ "$2" = arm64 ]; then
    qemu-aarch64-static -L "$(host_qemu_root "$1" "$2")" "$3/bin/python" "${@:4}"
  else
    "$3/bin/python" "${@:4}"
  fi
}

# host_meson VERSION: the meson command that can introspect that interpreter:
# Debian 12's meson 1.0 for 3.11 (it needs distutils, which 3.12 dropped),
# Debian 13's 1.7 for the others.
host_meson() {
  if [ "$1" = 3.11 ]; then echo meson; else echo "$(host_tools_site trixie)/meson"; fi
}

# host_machine_args VERSION ARCH KIND: writes the leg's meson machine file and
# prints the meson arguments that use it, one a line. arm64 legs cross-compile.
host_machine_args() {
  local python sysroot file text
  python=$(host_python "$@") || return 1
  text=$(printf "[binaries]\npython = '%s'" "$python")
  # A sysroot's pyconfig.h includes its multiarch twin from the sysroot's
  # usr/include, and its .pc files name this machine's /usr: meson takes the
  # headers from the interpreter's sysconfig. The arm64 3.11 headers are this
  # machine's own multiarch ones (libpython3.11-dev:arm64).
  if sysroot=$(host_sysroot "$1" "$2") && [ "$1" != 3.11 ]; then
    local args="['-idirafter', '$sysroot/usr/include']"
    text+=$(printf "\npkg-config = 'false'\n\n[built-in options]\nc_args = %s\ncpp_args = %s" \
      "$args" "$args")
  fi
  # A musl interpreter's module is built by the musl wrappers.
  if host_musl "$1"; then
    local musl
    musl=$(musl_sysroot "$2")
    text+=$(printf "\nc = '%s'\ncpp = '%s'\npkg-config = 'false'" "$musl/bin/cc" "$musl/bin/c++")
  fi
  file="$ROOT/build/machine/$1-$2-$3.ini"
  mkdir -p "$(dirname "$file")"
  write_if_changed "$file" "$text"
  if [ "$2" = arm64 ]; then
    printf '%s\n' --cross-file "$ROOT/cross/aarch64-linux-gnu.ini" --cross-file "$file"
  else
    printf '%s\n' --native-file "$file"
  fi
}

# host_tools_site SUITE: the unpacked site directory of that suite's meson
# (made by scripts/hosts-setup).
host_tools_site() { echo "$HOSTS/tools/$1/usr/lib/python3/dist-packages"; }

# host_wheel VERSION ARCH KIND OUTDIR: builds the project's wheel (scripts/wheel;
# WHEEL_SOURCE names another project) with meson-python (unstable's, the same
# for every version) running inside the leg's interpreter, so that the tags
# and the extension suffix are its own; prints the wheel's path.
host_wheel() {
  local machine
  mapfile -t machine < <(host_machine_args "$1" "$2" "$3")
  [ ${#machine[@]} -gt 0 ] || return 1
  WHEEL_PYTHON=$(host_python "$1" "$2" "$3") MESON=$(host_meson "$1") \
    "$ROOT/scripts/wheel" "$4" "${machine[@]}"
}

# meson_tree_for VERSION ARCH KIND SOURCE DIR [meson args...]: meson_tree for
# that leg's interpreter. A cross build keeps $PYTHON as the build machine's.
meson_tree_for() {
  local machine python=$PYTHON
  mapfile -t machine < <(host_machine_args "$1" "$2" "$3")
  [ ${#machine[@]} -gt 0 ] || return 1
  [ "$2" = amd64 ] && python=$(host_python "$1" "$2" "$3")
  PYTHON=$python MESON=$(host_meson "$1") meson_tree "$4" "$5" "${machine[@]}" "${@:6}"
}

# meson_build_for VERSION ARCH KIND DIR [meson args...]: meson_build for that
# leg's interpreter; for a debug one, with DEBUG_BUILD_OPTIONS.
meson_build_for() {
  local options=()
  if host_debug "$3"; then options=("${DEBUG_BUILD_OPTIONS[@]}"); fi
  meson_tree_for "$1" "$2" "$3" "$ROOT" "$4" "${options[@]}" "${@:5}" || return 1
  ls "$4"/tav/version*.so
}

# leg_build_dir VERSION ARCH KIND: where that leg's module is built (the 3.11
# legs keep the folders that the other commands use).
leg_build_dir() {
  case "$*" in
    "3.11 amd64 release") echo "$ROOT/build/native" ;;
    "3.11 amd64 debug") echo "$ROOT/build/debug" ;;
    "3.11 arm64 release") echo "$ROOT/build/arm64" ;;
    *) echo "$ROOT/build/legs/$1-$2-$3" ;;
  esac
}

# sysroot_unpack DEBS SYSROOT: unpacks every package in DEBS into SYSROOT (no
# maintainer scripts) and lists them in SYSROOT/.versions.
sysroot_unpack() {
  local deb
  mkdir -p "$2"
  for deb in "$1"/*.deb; do
    dpkg-deb -x "$deb" "$2"
    dpkg-deb -W --showformat='${Package} ${Version} ${Architecture}\n' "$deb"
  done > "$2/.versions"
}
