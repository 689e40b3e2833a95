#!/usr/bin/env bash
# Checks of the Debian packages, one per command:
#   build     DEBS CPACK_CONFIG              make both packages into DEBS
#   lintian   DEBS                           no lintian error or warning
#   gui-tree  DEBS PACKAGE                   the dialog's desktop files, installed
#   cli-runs  DEBS PACKAGE VERSION MAKE_DB   the unpacked headless program runs
#   cli-needs DEBS PACKAGE                   ... and needs no Qt or X library
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# The one package file of PACKAGE in DEBS.
deb_of() {
  local debs=$1 package=$2 found=()
  shopt -s nullglob
  found=("$debs/${package}_"*.deb)
  shopt -u nullglob
  ((${#found[@]} == 1)) || fail "expected one ${package}_*.deb in $debs, found ${#found[@]}"
  echo "${found[0]}"
}

# Unpacks PACKAGE's file into a fresh temporary root and prints the root.
unpack() {
  local deb root
  deb=$(deb_of "$1" "$2")
  root=$(mktemp -d "${TMPDIR:-/tmp}/qel-package.XXXXXX")
  dpkg-deb -x "$deb" "$root"
  echo "$root"
}

command=$1
shift
case $command in
  build)
    debs=$1 config=$2
    rm -rf "$debs"
    cpack --config "$config" -B "$debs"
    rm -rf "$debs/_CPack_Packages"
    for deb in "$debs"/*.deb; do
      echo "== $deb"
      dpkg-deb --field "$deb"
      dpkg-deb --contents "$deb" | awk '{print $NF}'
    done
    ;;

  lintian)
    debs=$1
    # Info tags are shown, not failed on; the overrides are in the packages.
    lintian --fail-on error,warning --display-info "$debs"/*.deb
    ;;

  gui-tree)
    root=$(unpack "$1" "$2")
    trap 'rm -rf "$root"' EXIT
    # The metainfo as installed, with the desktop entry it names.
    appstreamcli validate-tree --no-net --strict --explain "$root"
    # The program and the icon the desktop entry names.
    shopt -s nullglob
    entries=("$root"/usr/share/applications/*.desktop)
    ((${#entries[@]} == 1)) || fail "expected one desktop entry, found ${#entries[@]}"
    exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "${entries[0]}")
    icon=$(sed -n 's/^Icon=//p' "${entries[0]}")
    [[ -x "$root/usr/bin/$exec" ]] || fail "Exec=$exec is not in usr/bin"
    icons=("$root"/usr/share/icons/hicolor/*/apps/"$icon".{svg,png})
    ((${#icons[@]})) || fail "Icon=$icon is not in the hicolor theme"
    echo "Exec=$exec, Icon=${icons[*]#$root}"
    ;;

  cli-runs)
    package=$2 version=$3 make_db=$4
    root=$(unpack "$1" "$package")
    trap 'rm -rf "$root"' EXIT
    program="$root/usr/bin/qel-convert-notes"
    [[ -x "$program" ]] || fail "$package holds no usr/bin/qel-convert-notes"

    out=$("$program" --version) || fail "--version ended with status $?"
    echo "$out"
    [[ "$out" == *"$version"* ]] || fail "--version does not print $version"

    db="$root/notes.db"
    "$make_db" "$db" 20 >/dev/null
    out=$("$program" -c "Provider=SQLite;Data Source=$db" check) ||
      fail "check on a demo database ended with status $?"
    echo "$out"
    [[ -n "$out" ]] || fail "check printed no report"
    ;;

  cli-needs)
    package=$2
    root=$(unpack "$1" "$package")
    trap 'rm -rf "$root"' EXIT
    desktop='qt|x11|xcb|wayland|xkb|gl|egl|gtk|glib|fontconfig|freetype'
    needed=$(readelf -d "$root/usr/bin/qel-convert-notes" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    echo "needs: $(echo $needed)"
    [[ -n "$needed" ]] || fail "readelf found no needed library"
    bad=$(grep -Ei "^lib($desktop)" <<<"$needed" || true)
    [[ -z "$bad" ]] || fail "the headless program needs $bad"

    depends=$(dpkg-deb --field "$(deb_of "$1" "$package")" Depends)
    echo "Depends: $depends"
    bad=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//' | grep -Ei "^lib($desktop)|^qt" || true)
    [[ -z "$bad" ]] || fail "$package depends on $bad"
    ;;

  *)
    fail "unknown command $command"
    ;;
esac
