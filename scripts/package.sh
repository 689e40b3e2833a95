#!/usr/bin/env bash
# Sets up and builds the project, then makes its Debian packages in
# build/packages/ (install one with: apt-get install ./build/packages/NAME.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

out="$PWD/build/packages"
rm -rf "$out"
cpack --config build/CPackConfig.cmake -B "$out"
rm -rf "$out/_CPack_Packages"
echo
ls -1 "$out"/*.deb
