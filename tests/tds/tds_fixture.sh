#!/usr/bin/env bash
# The T-SQL test server for the suites that need one.
#
#   tds_fixture.sh start SERVER_DIR ENV_FILE
#   tds_fixture.sh stop  SERVER_DIR ENV_FILE
#
# start: when the TDS_HOST variable names a server already, that server is
# used and nothing is started; otherwise the server beside the project
# (QEL_TDS_SERVER, by default ../shared/tds-server) is started in SERVER_DIR.
# Either way ENV_FILE gets the TDS_* assignments, one a line, for the tests
# to read. Without a server to start, ENV_FILE is removed and the tests skip.
# stop: stops the server that start started, if any.
set -uo pipefail
action=${1:?action} dir=${2:?server dir} env_file=${3:?env file}
here=$(cd "$(dirname "$0")" && pwd)
server=${QEL_TDS_SERVER:-$here/../../../shared/tds-server}

# When root runs it, the server runs as nobody, who must reach the folder; a
# build folder under a private home is not reachable, so the server then lives
# under the temporary directory, named after the build folder.
server_dir() {
  if [[ $(id -u) -eq 0 ]] && ! runuser -u nobody -- test -x "$(dirname "$dir")" 2>/dev/null; then
    echo "${TMPDIR:-/tmp}/qel-tds-$(printf '%s' "$dir" | sha1sum | cut -c1-12)"
  else
    echo "$dir"
  fi
}

case $action in
  start)
    rm -f "$env_file"
    if [[ -n ${TDS_HOST:-} ]]; then
      echo "tds fixture: using the server given by TDS_HOST=$TDS_HOST (nothing started)"
      exit 0
    fi
    if [[ ! -x $server/start ]]; then
      echo "tds fixture: no test server at $server and no TDS_* variables: the TDS tests skip"
      exit 0
    fi
    d=$(server_dir)
    mkdir -p "$(dirname "$env_file")"
    "$server/start" "$d" >/dev/null || { echo "tds fixture: $server/start $d failed" >&2; exit 1; }
    cp "$d/tds.env" "$env_file.tmp" && mv "$env_file.tmp" "$env_file"
    echo "tds fixture: server started in $d"
    ;;
  stop)
    rm -f "$env_file"
    [[ -n ${TDS_HOST:-} ]] && exit 0
    d=$(server_dir)
    [[ -x $server/stop && -d $d ]] || exit 0
    "$server/stop" "$d" >/dev/null || { echo "tds fixture: stop failed" >&2; exit 1; }
    echo "tds fixture: server stopped"
    ;;
  *)
    echo "usage: $0 start|stop SERVER_DIR ENV_FILE" >&2
    exit 2
    ;;
esac
