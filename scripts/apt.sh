# Fetching packages of other Debian suites (Debian 13, unstable) without
# touching the machine's apt state: apt runs with a configuration of its own
# per suite and architecture set, under $HOSTS/apt. Sourced after hosts.sh.

# archive_uri: the Debian archive that this machine's apt uses (the entry for
# this release), read from its sources so that no address is written down.
archive_uri() {
  local codename uri
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  uri=$(awk -v suite="$codename" '
    BEGIN { RS = ""; FS = "\n" }
    {
      uri = ""; match_suite = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^URIs:/) { split(substr($i, 6), u, " "); uri = u[1] }
        if ($i ~ /^Suites:/) { n = split(substr($i, 8), s, " "); for (j = 1; j <= n; j++) if (s[j] == suite) match_suite = 1 }
      }
      if (match_suite && uri != "") { print uri; exit }
    }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
  # One-line sources, where a machine still has them.
  [ -n "$uri" ] || uri=$(awk -v suite="$codename" \
    '$1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == suite) { print $2; exit } }' \
    /etc/apt/sources.list 2>/dev/null)
  [ -n "$uri" ] || { echo "no Debian archive for $codename in this machine's apt sources" >&2; return 1; }
  echo "$uri"
}

# apt_dir SUITE [ARCH...]: the folder of that suite's apt configuration for
# those architectures (default amd64 and arm64, what the sysroots need).
apt_dir() {
  local suite=$1; shift
  if [ $# -eq 0 ] || [ "$*" = "amd64 arm64" ]; then echo "$HOSTS/apt/$suite"
  else local IFS=-; echo "$HOSTS/apt/$suite-$*"
  fi
}

# suite_apt SUITE [ARCH...]: writes apt's own configuration for SUITE (its own
# sources, lists and cache, no dpkg status, none of the machine's apt
# configuration) and prints its path. APT_TYPES=deb-src makes one of its own
# for the suite's source packages (apt-get source).
suite_apt() {
  local suite=$1 dir uri arch arches="" first types=${APT_TYPES:-deb}; shift
  dir=$(apt_dir "$suite" "$@")
  [ "$types" = deb ] || dir+="-$types"
  [ $# -gt 0 ] || set -- amd64 arm64
  first=$1
  for arch in "$@"; do arches+=" \"$arch\";"; done
  uri=$(archive_uri) || return 1
  mkdir -p "$dir/sources" "$dir/parts" "$dir/preferences" "$dir/state" "$dir/lists/partial" \
    "$dir/cache/archives/partial"
  write_if_changed "$dir/sources/$suite.sources" "Types: $types
URIs: $uri
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  # The machine's own choice on release dates (an archive snapshot's Release
  # files expire) holds for the same archive here.
  local valid_until check_date
  eval "$(apt-config shell valid_until Acquire::Check-Valid-Until check_date Acquire::Check-Date)"
  # As root, apt's download sandbox user cannot write into the build tree.
  write_if_changed "$dir/apt.conf" "Dir::Etc::main \"/dev/null\";
Dir::Etc::parts \"$dir/parts\";
Dir::Etc::SourceList \"/dev/null\";
Dir::Etc::SourceParts \"$dir/sources\";
Dir::Etc::Preferences \"/dev/null\";
Dir::Etc::PreferencesParts \"$dir/preferences\";
Dir::State \"$dir/state\";
Dir::State::Lists \"$dir/lists\";
Dir::State::Status \"/dev/null\";
Dir::Cache \"$dir/cache\";
Dir::Cache::pkgcache \"\";
Dir::Cache::srcpkgcache \"\";
APT::Architecture \"$first\";
APT::Architectures {$arches };
APT::Sandbox::User \"$([ "$(id -u)" -eq 0 ] && echo root || echo _apt)\";
Acquire::Languages \"none\";
Acquire::GzipIndexes \"true\";
Acquire::Check-Valid-Until \"${valid_until:-true}\";
Acquire::Check-Date \"${check_date:-true}\";"
  echo "$dir/apt.conf"
}

# suite_download SUITE DIR PACKAGE...: fetches the packages' .deb files into
# DIR (amd64 and arm64 ones). SUITE_ARCHES (words) narrows the architectures.
# The package lists are fetched once per process (apt_updated), and
# apt_forget_lists drops them at its end.
declare -A apt_updated=()
suite_download() {
  local suite=$1 dir=$2 conf arches; shift 2
  read -ra arches <<<"${SUITE_ARCHES:-}"
  conf=$(suite_apt "$suite" "${arches[@]}") || return 1
  if [ -z "${apt_updated[$conf]:-}" ]; then
    APT_CONFIG="$conf" apt-get update -qq >&2 || return 1
    apt_updated[$conf]=1
  fi
  mkdir -p "$dir"
  (cd "$dir" && APT_CONFIG="$conf" apt-get download -qq "$@") >&2
}

# suite_source_apt SUITE: the configuration for SUITE's source packages, with
# its lists fetched (once per process, forgotten by apt_forget_lists); prints
# its path.
suite_source_apt() {
  local conf
  conf=$(APT_TYPES=deb-src suite_apt "$1" amd64) || return 1
  if [ -z "${apt_updated[$conf]:-}" ]; then
    APT_CONFIG="$conf" apt-get update -qq >&2 || return 1
    apt_updated[$conf]=1
  fi
  echo "$conf"
}

# apt_forget_lists: removes the package lists that this process fetched (each
# run that fetches fetches them anew: unstable moves).
apt_forget_lists() {
  local conf
  for conf in "${!apt_updated[@]}"; do rm -rf "$(dirname "$conf")/lists"; done
  apt_updated=()
}

# Tools of unstable that Debian 12's are too old for, each pure Python, run on
# Debian 12's python3.11 (with Debian 12's packages for what they import
# beyond their own list), unpacked once into $HOSTS/tools/NAME:
#   auditwheel  the manylinux and musllinux policies' own checker, which
#               checks, retags and strips the wheels (scripts/auditwheel;
#               Debian 12 has none);
#   mesonpy     meson-python, the one wheel builder of every wheel (its 0.22
#               writes metadata 2.4: License-Expression, dist-info/licenses;
#               Debian 12's 0.12 refuses an SPDX licence);
#   twine       the package index's metadata check (scripts/twine; Debian 12's
#               4.0 cannot read metadata 2.4).
AUDITWHEEL_PACKAGES=(python3-auditwheel)
MESONPY_PACKAGES=(python3-mesonpy python3-pyproject-metadata python3-packaging)
TWINE_PACKAGES=(twine python3-id python3-packaging python3-rich python3-pygments)
# The module that each one's check imports, with its site directory on the path.
declare -A TOOL_CHECK=([auditwheel]=auditwheel.main [mesonpy]=mesonpy [twine]=twine.cli)

# tool_site NAME: the unpacked site directory of that tool.
tool_site() { echo "$HOSTS/tools/$1/usr/lib/python3/dist-packages"; }

# tool_version NAME PACKAGE: the unpacked package's version.
tool_version() { awk -v p="$2" '$1 == p { print $2 }' "$HOSTS/tools/$1/.versions"; }

# make_tool NAME [--remake]: unpacks that tool (its NAME_PACKAGES) unless it
# is there already (or with --remake); one process at a time (wheels are
# built in parallel). An architecture-independent package: the amd64 list is
# enough.
make_tool() {
  local name=$1 dir="$HOSTS/tools/$1" want start=$SECONDS packages
  local -n list="${1^^}_PACKAGES"
  packages=("${list[@]}")
  want=$(printf '%s\n' "${packages[@]}" "with $SYSTEM_PYTHON")
  tool_current() { [ -f "$dir/.packages" ] && [ "$(cat "$dir/.packages")" = "$want" ]; }
  [ "${2:-}" != --remake ] && tool_current && return 0
  mkdir -p "$HOSTS/tools"
  exec 9>"$HOSTS/tools/$name.lock"
  flock 9
  if [ "${2:-}" = --remake ] || ! tool_current; then
    echo "fetching unstable's $name into $dir" >&2
    rm -rf "$dir" "$dir.debs"
    SUITE_ARCHES=amd64 suite_download sid "$dir.debs" "${packages[@]}" &&
      sysroot_unpack "$dir.debs" "$dir" || { exec 9>&-; return 1; }
    rm -rf "$dir.debs"
    # Bytecode once: the scripts run with PYTHONDONTWRITEBYTECODE.
    "$SYSTEM_PYTHON" -m compileall -q "$(tool_site "$name")" >/dev/null
    PYTHONPATH=$(tool_site "$name") "$SYSTEM_PYTHON" -s -c "import ${TOOL_CHECK[$name]}" ||
      { echo "$name in $dir does not run" >&2; exec 9>&-; return 1; }
    printf '%s\n' "$want" > "$dir/.packages"
    echo "$name ($(tool_version "$name" "${packages[0]}")) unpacked in $((SECONDS - start)) s" >&2
  fi
  exec 9>&-
}
