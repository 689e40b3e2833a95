#!/usr/bin/env bash
# Sets up and builds the project, makes a fresh demo database and opens the
# conversion dialog on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

demo="$PWD/build/demo/notes.db"
mkdir -p "$(dirname "$demo")"
./build/tools/make_demo_db "$demo" 3000

cat <<EOT

Type this connection string into the dialog and press OK:

  Provider=SQLite;Data Source=$demo

(Each start of this script makes the demo database afresh.)
EOT

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "${QT_QPA_PLATFORM:-}" != offscreen ]]; then
  cat >&2 <<EOT

No display is available (neither DISPLAY nor WAYLAND_DISPLAY is set), so the
dialog cannot open here. Run it on a virtual display instead:

  xvfb-run -a bash scripts/run-demo.sh

or log in to a desktop session and start this script from there.
EOT
  exit 1
fi
exec ./build/src/app/QELConvertNotesToText
