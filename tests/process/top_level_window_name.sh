#!/bin/sh
# Starts PROGRAM on a virtual X display of its own and prints the name of the
# program's own top-level window: the one that is mapped and carries the
# program's process id, read once it has a name. Qt's helper windows (the
# selection owner, the client leader) are never mapped and carry no process
# id, so they are passed over. Every wait ends within BOUND seconds (default
# 60); nothing is printed when no such window came, and the reason goes to
# standard error.
#
#   top_level_window_name.sh PROGRAM [BOUND]
prog=${1:?program} bound=${2:-60}
END=$(($(date +%s) + bound))
tmp=$(mktemp -d) || exit 1
XVFB_PID=
trap '[ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null; wait; rm -rf "$tmp"' EXIT
. "$(dirname "$0")/../support/x_display.sh"
start_xvfb "$tmp" || exit 1

QT_QPA_PLATFORM=xcb "$prog" >"$tmp/out" 2>&1 &
pid=$!
if ! name=$(NAMED=1 program_window "$pid"); then
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    echo "the program ended (status $?) before its window was named; it wrote:" >&2
    cat "$tmp/out" >&2
  fi
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
printf '%s\n' "$name"
