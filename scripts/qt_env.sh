# Sourced by the scripts that start Qt programs: what Qt expects of a
# session, set up where a bare shell (ssh, a container, xvfb-run) lacks it.
#
# XDG_RUNTIME_DIR: a directory of the user's own with mode 0700; without one
# Qt warns on every start ("QStandardPaths: XDG_RUNTIME_DIR not set"). A
# private one is made for this script's run and removed when it ends.
qel_runtime_dir_ok() {
  local d=${XDG_RUNTIME_DIR:-}
  [[ -n "$d" && -d "$d" && -O "$d" && "$(stat -c %a "$d")" == 700 ]]
}
if ! qel_runtime_dir_ok; then
  XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qel-runtime.XXXXXX")
  chmod 700 "$XDG_RUNTIME_DIR"
  export XDG_RUNTIME_DIR
  qel_private_runtime_dir=$XDG_RUNTIME_DIR
  trap 'rm -rf "$qel_private_runtime_dir"' EXIT
fi
