#!/usr/bin/env bash
# Sets up the project and builds what the demo needs (the dialog and the demo
# database maker), makes a fresh demo database and opens the conversion
# dialog on it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "${QT_QPA_PLATFORM:-}" != offscreen ]]; then
  # xvfb-run comes with the packages that setup.sh installs.
  first=""
  command -v xvfb-run >/dev/null || first="bash scripts/setup.sh QELConvertNotesToText make_demo_db && "
  cat >&2 <<EOT

No display is available (neither DISPLAY nor WAYLAND_DISPLAY is set), so the
dialog cannot open here. Run it on a virtual display instead:

  ${first}xvfb-run -a bash scripts/run-demo.sh

or log in to a desktop session and start this script from there. Without a
display, the headless program qel-convert-notes converts from the shell
(bash scripts/setup.sh qel-convert-notes builds it in build/src/cli/).
EOT
  exit 1
fi

bash scripts/setup.sh QELConvertNotesToText make_demo_db

demo="$PWD/build/demo/notes.db"
mkdir -p "$(dirname "$demo")"
./build/tools/make_demo_db --replace "$demo" 3000

cat <<EOT

Type this connection string into the dialog and press OK:

  Provider=SQLite;Data Source=$demo

(Each start of this script makes the demo database afresh.)
EOT

source scripts/qt_env.sh
# Not exec'd: the private runtime directory goes when the dialog has ended.
status=0
./build/src/app/QELConvertNotesToText || status=$?
exit "$status"
