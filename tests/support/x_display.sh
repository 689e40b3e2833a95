# Shell functions for tests that look at a program's window on a virtual X
# display of their own. Source this file; every wait ends at the time END
# (seconds since the epoch) that the caller sets before calling.
#
#   start_xvfb DIR     starts Xvfb at a random free display and exports
#                      DISPLAY; sets XVFB_PID (the caller kills it). DIR is
#                      a scratch directory of the caller's.
#   program_window PID prints the id of the top-level window of process PID:
#                      mapped and carrying PID as _NET_WM_PID. Qt's helper
#                      windows (the selection owner, the client leader) are
#                      never mapped and carry no process id, so they are
#                      passed over. With NAMED set, only a window that has a
#                      name counts, and its name is printed instead.
# Both print the reason on standard error and return 1 when they give up.

start_xvfb() {
  _dir=$1
  XVFB_PID=
  # A display number at random from a wide range, tried until a server holds
  # it: numbers handed out from the bottom (as -displayfd alone does) are
  # taken again at once when runs side by side end, and a client can then
  # reach for a server that is going away.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    _n=$(($(od -An -N2 -tu2 /dev/urandom) % 50000 + 1000))
    : >"$_dir/display"
    Xvfb ":$_n" -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$_dir/display" >/dev/null 2>&1 &
    XVFB_PID=$!
    # The display's number and a line end come once the server listens.
    until [ "$(wc -l <"$_dir/display")" -ge 1 ] || ! kill -0 "$XVFB_PID" 2>/dev/null; do
      if [ "$(date +%s)" -ge "$END" ]; then
        echo "Xvfb gave no display in time" >&2
        return 1
      fi
      sleep 0.1
    done
    [ "$(wc -l <"$_dir/display")" -ge 1 ] && break
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=
  done
  if [ -z "$XVFB_PID" ]; then
    echo "Xvfb could not start on any of 10 displays" >&2
    return 1
  fi
  DISPLAY=:$(head -n1 "$_dir/display")
  export DISPLAY
  # The server takes clients once it has set itself up, which under load can
  # come well after it listens.
  until xwininfo -root >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$END" ]; then
      echo "the X server on $DISPLAY answered no client in time" >&2
      return 1
    fi
    sleep 0.1
  done
}

program_window() {
  _pid=$1
  while [ "$(date +%s)" -lt "$END" ] && kill -0 "$_pid" 2>/dev/null; do
    for _id in $(xwininfo -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
      xwininfo -id "$_id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
      xprop -id "$_id" _NET_WM_PID 2>/dev/null | grep -qx "_NET_WM_PID(CARDINAL) = $_pid" || continue
      if [ -z "${NAMED:-}" ]; then
        echo "$_id"
        return 0
      fi
      # The name as the window system shows it (UTF-8), without the quotes.
      _name=$(xprop -id "$_id" _NET_WM_NAME 2>/dev/null |
        sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p')
      if [ -n "$_name" ]; then
        printf '%s\n' "$_name"
        return 0
      fi
    done
    sleep 0.1
  done
  if kill -0 "$_pid" 2>/dev/null; then
    echo "no top-level window of the program in time" >&2
  else
    echo "the program ended before its window came" >&2
  fi
  return 1
}
