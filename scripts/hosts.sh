# The interpreters the module can be built for and tested with here: which legs
# there are, where each interpreter comes from, how to run it and how to build
# for it. Sourced after common.sh. scripts/hosts-setup makes what this machine
# lacks; scripts/hosts prints the table.
#
# A leg is three words: VERSION ARCH KIND, ARCH a Debian architecture (amd64,
# arm64), KIND release or debug (Py_DEBUG).

# Sysroots of Debian 13 and unstable, the meson and meson-python they ship and
# the run wrappers (made by scripts/hosts-setup).
HOSTS=${TAV_HOSTS:-$ROOT/build/hosts}
# Debian 12's arm64 python3.11 (made by scripts/arm64-setup).
ARM64_SYSROOT=${TAV_ARM64_SYSROOT:-$ROOT/build/arm64-sysroot}
# The x86_64 release build that this machine kind ships in root's home; there
# is no arm64 3.12 to be had here.
PYENV_PYTHON312=${TAV_PYTHON312:-${PYENV_ROOT:-/root/.pyenv}/versions/3.12.1/bin/python3.12}

HOST_LEGS=(
  "3.11 amd64 release" "3.11 amd64 debug" "3.11 arm64 release"
  "3.12 amd64 release"
  "3.13 amd64 release" "3.13 amd64 debug" "3.13 arm64 release" "3.13 arm64 debug"
  "3.14 amd64 release" "3.14 amd64 debug" "3.14 arm64 release" "3.14 arm64 debug"
)

# host_suite VERSION: the Debian suite whose packages make that version's
# sysroots; fails for the versions that are on this machine already.
host_suite() {
  case $1 in
    3.13) echo trixie ;;
    3.14) echo sid ;;
    *) return 1 ;;
  esac
}

# host_known VERSION ARCH KIND: the leg is one of HOST_LEGS.
host_known() {
  local leg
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
host_binary() { if [ "$2" = debug ]; then echo "python$1d"; else echo "python$1"; fi; }

# host_python VERSION ARCH KIND: the command that runs the leg's interpreter
# (for a sysroot, the wrapper that scripts/hosts-setup writes).
host_python() {
  host_known "$@" || { echo "unknown interpreter: $*" >&2; return 1; }
  case "$*" in
    "3.11 amd64 release") echo "$SYSTEM_PYTHON" ;;
    "3.11 amd64 debug") echo "$SYSTEM_DEBUG_PYTHON" ;;
    "3.11 arm64 release") echo "$ROOT/scripts/arm64-python" ;;
    "3.12 amd64 release") echo "$PYENV_PYTHON312" ;;
    *) echo "$HOSTS/bin/$(host_binary "$1" "$3")-$2" ;;
  esac
}

# host_ready VERSION ARCH KIND: the leg's interpreter is there, its sysroot (if
# any) complete, and arm64 can be emulated.
host_ready() {
  local python sysroot
  python=$(host_python "$@") && [ -x "$python" ] || return 1
  if sysroot=$(host_sysroot "$1" "$2"); then [ -f "$sysroot/.packages" ] || return 1; fi
  [ "$2" = amd64 ] || command -v qemu-aarch64-static >/dev/null
}

# host_setup VERSION ARCH KIND: makes the leg's interpreter when it is missing
# (saying so), and what an arm64 leg builds with: Debian 12's debug
# interpreter with its _testcapi; scripts/arm64-setup (the toolchain, qemu,
# the 3.11 sysroot); scripts/hosts-setup (3.13 and 3.14). Fails for a leg that
# cannot be made here (3.12 comes with the machine or not at all).
host_setup() {
  host_known "$@" || { echo "unknown interpreter: $*" >&2; return 1; }
  if [ "$1 $2 $3" = "3.11 amd64 debug" ]; then
    ensure_packages python3.11-dbg libpython3.11-dbg
  elif [ "$2" = arm64 ]; then
    "$ROOT/scripts/arm64-setup" >/dev/null || return 1
  fi
  host_ready "$@" && return 0
  if ! host_suite "$1" >/dev/null; then
    echo "interpreter $* is missing, and this machine cannot have it" >&2
    return 1
  fi
  echo "interpreter $* is missing: making it (scripts/hosts-setup)" >&2
  "$ROOT/scripts/hosts-setup" >/dev/null && host_ready "$@"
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
  package=python$1
  [ "$3" = debug ] && package=python$1-dbg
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
  elif sysroot=$(host_sysroot "$1" "$2") && [ "$1" != 3.11 ]; then wheels=$sysroot/usr/share/python-wheels
  fi
  compgen -G "$wheels/pip-*.whl" | sort -V | tail -n 1 | grep .
}

# host_venv_run VERSION ARCH VENV ARG...: runs the interpreter of VENV, a venv
# of that leg's interpreter (emulated for arm64).
host_venv_run() {
  if [ "$2" = arm64 ]; then
    qemu-aarch64-static -L "$(host_sysroot "$1" "$2")" "$3/bin/python" "${@:4}"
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
  file="$ROOT/build/machine/$1-$2-$3.ini"
  mkdir -p "$(dirname "$file")"
  write_if_changed "$file" "$text"
  if [ "$2" = arm64 ]; then
    printf '%s\n' --cross-file "$ROOT/cross/aarch64-linux-gnu.ini" --cross-file "$file"
  else
    printf '%s\n' --native-file "$file"
  fi
}

# host_tools_site SUITE: the unpacked site directory of that suite's meson and
# meson-python (made by scripts/hosts-setup).
host_tools_site() { echo "$HOSTS/tools/$1/usr/lib/python3/dist-packages"; }

# host_mesonpy_path VERSION: the PYTHONPATH that gives that interpreter
# meson-python and the pure-Python packages it imports, when it builds a wheel:
# Debian 12's own for 3.11; Debian 13's 0.17 for 3.12 and 3.13; unstable's 0.22
# for 3.14. (Both of the newer ones build on 3.12 to 3.14, amd64 and arm64.)
host_mesonpy_path() {
  case $1 in
    3.11) "$SYSTEM_PYTHON" -c 'import mesonpy, os; print(os.path.dirname(os.path.dirname(mesonpy.__file__)))' ;;
    3.14) host_tools_site sid ;;
    *) host_tools_site trixie ;;
  esac
}

# host_wheel VERSION ARCH KIND OUTDIR: builds the project's wheel (scripts/wheel;
# WHEEL_SOURCE names another project) with meson-python running inside the
# leg's interpreter, so that the tags and the extension suffix are its own;
# prints the wheel's path.
host_wheel() {
  local machine
  mapfile -t machine < <(host_machine_args "$1" "$2" "$3")
  [ ${#machine[@]} -gt 0 ] || return 1
  WHEEL_PYTHON=$(host_python "$1" "$2" "$3") WHEEL_PYTHONPATH=$(host_mesonpy_path "$1") \
    MESON=$(host_meson "$1") "$ROOT/scripts/wheel" "$4" "${machine[@]}"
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
  [ "$3" = debug ] && options=("${DEBUG_BUILD_OPTIONS[@]}")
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
