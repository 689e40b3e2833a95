#!/usr/bin/env bash
# Installs what the build needs (Debian 12 packages), then configures and
# builds the project: every target, or only the targets given as arguments
# (scripts/run-demo.sh builds just the dialog and the demo maker). Run as root
# to install; otherwise the exact apt-get line is printed when something is
# missing. libqt6svg6 draws the dialog's icon. clang-14, its sanitizer and libFuzzer
# runtimes (libclang-rt-14-dev) and llvm-14 (llvm-symbolizer, for the stacks
# of sanitizer reports) are for the asan build of scripts/test.sh. QEL_JOBS
# sets the parallel jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake make pkg-config
  qt6-base-dev libqt6svg6 libsqlite3-dev libgtest-dev libgmock-dev nlohmann-json3-dev
  unixodbc-dev tdsodbc libsqliteodbc odbc-postgresql postgresql
  xvfb xauth x11-utils fonts-dejavu-core
  clang-14 libclang-rt-14-dev llvm-14
  # Debian packages: dependencies from the binaries (dpkg-shlibdeps, file) and
  # the checks of the packages and the desktop files
  dpkg-dev file lintian desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  line="apt-get install -y --no-install-recommends ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    echo "setup: installing ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive $line
  else
    echo "setup: these Debian packages are missing; install them as root with:" >&2
    echo "  sudo apt-get update && sudo $line" >&2
    exit 1
  fi
fi

cmake --preset default >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build --preset default -j "${QEL_JOBS:-$(nproc)}" "${targets[@]}"
