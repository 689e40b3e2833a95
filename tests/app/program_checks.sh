#!/usr/bin/env bash
# Checks of the dialog program as started by a user, one per command:
#   no-display PROGRAM           without a display it says so in one line on
#                                standard error, names the headless program
#                                and exits with status 1
#   window     PROGRAM ENTRY     on an X display of its own, its window offers
#                                no maximise button, carries an icon and the
#                                window class that the desktop entry ENTRY
#                                names (StartupWMClass)
#   runtime-dir QT_ENV           scripts/qt_env.sh gives a shell without a
#                                usable XDG_RUNTIME_DIR a private one (mode
#                                0700, its own) for as long as it runs, and
#                                keeps a usable one
# Every wait ends within 60 s.
set -uo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d) || exit 1
XVFB_PID= pid=
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null; wait; rm -rf "$tmp"' EXIT
source "$(dirname "$0")/../support/x_display.sh"
export XDG_RUNTIME_DIR=$tmp/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
END=$(($(date +%s) + 60))

# Runs PROGRAM with the environment given before it; expects status 1, no
# output and one line on standard error that contains each of the words.
expect_one_line() {
  local words=$1
  shift
  env "$@" >"$tmp/out" 2>"$tmp/err"
  local status=$?
  cat "$tmp/err"
  ((status == 1)) || fail "status $status, not 1"
  [[ ! -s "$tmp/out" ]] || fail "it wrote to standard output: $(cat "$tmp/out")"
  (($(wc -l <"$tmp/err") == 1)) || fail "not one line on standard error"
  local word
  while IFS= read -r word; do
    grep -qF -- "$word" "$tmp/err" || fail "the line does not say \"$word\""
  done <<<"$words"
}

# A display number that no server holds.
free_display() {
  local n
  while :; do
    n=$(($(od -An -N2 -tu2 /dev/urandom) % 50000 + 1000))
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break
  done
  echo "$n"
}

command=$1
shift
case $command in
  no-display)
    program=$1
    expect_one_line $'needs a display\nqel-convert-notes\nneither DISPLAY nor WAYLAND_DISPLAY' \
      -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program"
    n=$(free_display)
    expect_one_line $'needs a display\nqel-convert-notes\n":'"$n"'"' \
      -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$n" "$program"
    ;;

  window)
    program=$1 entry=$2
    wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
    [[ -n "$wm_class" ]] || fail "$entry names no StartupWMClass"
    start_xvfb "$tmp" || fail "no X display within 60 s"
    QT_QPA_PLATFORM=xcb "$program" >"$tmp/out" 2>&1 &
    pid=$!
    win=$(program_window "$pid") || fail "no mapped window of the program within 60 s; it wrote: $(cat "$tmp/out")"

    # _MOTIF_WM_HINTS: flags, functions, decorations, ...; the maximise
    # function is 0x10 and its button 0x40.
    motif=$(xprop -id "$win" _MOTIF_WM_HINTS)
    echo "$motif"
    read -r flags functions decorations _ < <(sed 's/.*= //; s/,/ /g' <<<"$motif")
    [[ -n "$decorations" ]] || fail "the window carries no _MOTIF_WM_HINTS"
    ((flags & 1 && !(functions & 0x10))) || fail "the window offers the window manager to maximise it"
    ((flags & 2 && !(decorations & 0x40))) || fail "the window asks for a maximise button"

    icon=$(xprop -id "$win" _NET_WM_ICON | head -n1)
    echo "$icon"
    [[ "$icon" == *"Icon ("* ]] || fail "the window carries no icon"

    class=$(xprop -id "$win" WM_CLASS)
    echo "$class"
    [[ "$class" == *", \"$wm_class\"" ]] || fail "the window's class is not $wm_class"
    ;;

  runtime-dir)
    qt_env=$1
    # Prints the directory the script leaves in XDG_RUNTIME_DIR, its mode and
    # whether its owner is the shell's user.
    probe() {
      env "$@" bash -c 'source "$1"; d=$XDG_RUNTIME_DIR; echo "$d $(stat -c %a "$d") $([[ -O $d ]] && echo own)"' \
        _ "$qt_env"
    }
    for case in unset empty missing shared; do
      case $case in
        unset) out=$(probe -u XDG_RUNTIME_DIR) ;;
        empty) out=$(probe XDG_RUNTIME_DIR=) ;;
        missing) out=$(probe XDG_RUNTIME_DIR="$tmp/none") ;;
        shared)
          mkdir -m 755 "$tmp/shared"
          out=$(probe XDG_RUNTIME_DIR="$tmp/shared")
          [[ -d "$tmp/shared" ]] || fail "the shared directory was removed"
          ;;
      esac
      echo "$case: $out"
      read -r dir mode owner <<<"$out"
      [[ "$mode" == 700 && "$owner" == own ]] || fail "$case: $dir is not private ($mode $owner)"
      [[ "$dir" != "$tmp/none" && "$dir" != "$tmp/shared" ]] || fail "$case: $dir was kept"
      [[ ! -e "$dir" ]] || fail "$case: $dir is left behind"
    done
    out=$(probe XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR")
    echo "usable: $out"
    [[ "$out" == "$XDG_RUNTIME_DIR 700 own" ]] || fail "a usable directory was not kept"
    [[ -d "$XDG_RUNTIME_DIR" ]] || fail "a usable directory was removed"
    ;;

  *)
    fail "unknown command $command"
    ;;
esac
