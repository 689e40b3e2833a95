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
end=$(($(date +%s) + bound))
tmp=$(mktemp -d) || exit 1
xvfb=
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; wait; rm -rf "$tmp"' EXIT
# A display number at random from a wide range, tried until a server holds
# it: numbers handed out from the bottom (as -displayfd alone does) are
# taken again at once when runs side by side end, and a client can then
# reach for a server that is going away.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  n=$(($(od -An -N2 -tu2 /dev/urandom) % 50000 + 1000))
  : >"$tmp/display"
  Xvfb ":$n" -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$tmp/display" >/dev/null 2>&1 &
  xvfb=$!
  # The display's number and a line end come once the server listens.
  until [ "$(wc -l <"$tmp/display")" -ge 1 ] || ! kill -0 "$xvfb" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$end" ]; then
      echo "Xvfb gave no display within ${bound} s" >&2
      exit 1
    fi
    sleep 0.1
  done
  [ "$(wc -l <"$tmp/display")" -ge 1 ] && break
  wait "$xvfb" 2>/dev/null
  xvfb=
done
if [ -z "$xvfb" ]; then
  echo "Xvfb could not start on any of 10 displays" >&2
  exit 1
fi
DISPLAY=:$(head -n1 "$tmp/display")
export DISPLAY
# The server takes clients once it has set itself up, which under load can
# come well after it listens.
until xwininfo -root >/dev/null 2>&1; do
  if [ "$(date +%s)" -ge "$end" ]; then
    echo "the X server on $DISPLAY answered no client within ${bound} s" >&2
    exit 1
  fi
  sleep 0.1
done

QT_QPA_PLATFORM=xcb "$prog" >"$tmp/out" 2>&1 &
pid=$!
name=
while [ -z "$name" ] && [ "$(date +%s)" -lt "$end" ] && kill -0 "$pid" 2>/dev/null; do
  for id in $(xwininfo -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -qx "_NET_WM_PID(CARDINAL) = $pid" || continue
    # The name as the window system shows it (UTF-8), without the quotes.
    name=$(xprop -id "$id" _NET_WM_NAME 2>/dev/null |
      sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p')
    [ -n "$name" ] && break
  done
  [ -n "$name" ] || sleep 0.1
done
if [ -z "$name" ]; then
  if kill -0 "$pid" 2>/dev/null; then
    echo "no named top-level window of the program within ${bound} s" >&2
  else
    wait "$pid"
    echo "the program ended (status $?) before its window was named; it wrote:" >&2
    cat "$tmp/out" >&2
  fi
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
printf '%s\n' "$name"
