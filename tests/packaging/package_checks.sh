#!/usr/bin/env bash
# Checks of the Debian packages, one per command:
#   build     DEBS CPACK_CONFIG              make both packages into DEBS
#   lintian   DEBS                           no lintian error or warning
#   gui-tree  DEBS PACKAGE                   the dialog's desktop files, installed
#   cli-runs  DEBS PACKAGE VERSION           the unpacked headless program runs
#                                            on a database of the package's demo
#                                            maker; both have their manual pages
#                                            and the README is there
#   cli-needs DEBS PACKAGE                   ... and they need no Qt or X library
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
    package=$2 version=$3
    root=$(unpack "$1" "$package")
    trap 'rm -rf "$root"' EXIT
    program="$root/usr/bin/qel-convert-notes"
    make_db="$root/usr/bin/qel-convert-notes-demo-db"
    for p in "$program" "$make_db"; do
      [[ -x "$p" ]] || fail "$package holds no ${p#$root/}"
      page="$root/usr/share/man/man1/$(basename "$p").1.gz"
      [[ -f "$page" ]] || fail "$package holds no manual page ${page#$root/}"
    done
    readme="$root/usr/share/doc/$package/README.md"
    [[ -f "$readme" ]] || fail "$package holds no ${readme#$root/}, which its manual page names"
    # The documents for those who run it, not the developers'.
    for doc in connection-strings embedded online performance shell; do
      [[ -f "$root/usr/share/doc/$package/docs/$doc.md" ]] || fail "$package holds no docs/$doc.md"
    done
    [[ ! -e "$root/usr/share/doc/$package/docs/development.md" ]] ||
      fail "$package holds the developers' docs/development.md"
    # grep reads to the end (no -q): under pipefail, a writer cut off by a
    # reader that stopped at its match would fail the pipe.
    zcat "$root/usr/share/man/man1/qel-convert-notes.1.gz" | sed 's/\\-/-/g' | grep -F "${readme#$root}" >/dev/null ||
      fail "qel-convert-notes(1) does not name ${readme#$root}"

    zcat "$root/usr/share/man/man1/qel-convert-notes.1.gz" | grep "^\.TH .*$version" >/dev/null ||
      fail "qel-convert-notes(1) does not carry the version $version in its footer"
    # The completion in bash: each command's own options.
    comp="$root/usr/share/bash-completion/completions/qel-convert-notes"
    [[ -f "$comp" ]] || fail "$package holds no bash completion"
    complete_words() {
      bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _qel_convert_notes
               echo "${COMPREPLY[*]}"' _ "$comp" "$@"
    }
    [[ "$(complete_words qel-convert-notes con)" == "convert" ]] || fail "no completion of convert (check)"
    [[ "$(complete_words qel-convert-notes convert --on)" == "--online" ]] ||
      fail "no completion of convert --online"
    words=$(complete_words qel-convert-notes check --)
    [[ " $words " == *" --json "* && " $words " != *" --batch-size "* ]] ||
      fail "check completes to $words"

    out=$("$program" --version) || fail "--version ended with status $?"
    echo "$out"
    [[ "$out" == *"$version"* ]] || fail "--version does not print $version"

    db="$root/notes.db"
    "$make_db" "$db" 20 >/dev/null || fail "the demo maker ended with status $?"
    # An existing database is left as it is.
    before=$(sha256sum <"$db")
    if "$make_db" "$db" 5 2>/dev/null; then fail "the demo maker wrote over $db"; fi
    [[ "$(sha256sum <"$db")" == "$before" ]] || fail "the demo maker changed $db"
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
    for p in qel-convert-notes qel-convert-notes-demo-db; do
      needed=$(readelf -d "$root/usr/bin/$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
      echo "$p needs: $(echo $needed)"
      [[ -n "$needed" ]] || fail "readelf found no needed library of $p"
      bad=$(grep -Ei "^lib($desktop)" <<<"$needed" || true)
      [[ -z "$bad" ]] || fail "$p needs $bad"
    done

    depends=$(dpkg-deb --field "$(deb_of "$1" "$package")" Depends)
    echo "Depends: $depends"
    bad=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//' | grep -Ei "^lib($desktop)|^qt" || true)
    [[ -z "$bad" ]] || fail "$package depends on $bad"
    ;;

  *)
    fail "unknown command $command"
    ;;
esac
