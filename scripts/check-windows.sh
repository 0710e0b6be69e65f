#!/usr/bin/env bash
# Compiles the Windows half of the platform layer with the MinGW-w64 cross compiler: syntax and
# types only, nothing is linked. Exits non-zero when any file fails.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
compiler="${WAVELARK_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"

if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "check-windows: $compiler not found (package g++-mingw-w64-x86-64-posix)" >&2
  exit 2
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

status=0
shopt -s nullglob
sources=("$root"/platform/*_win.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "check-windows: no platform/*_win.cpp found" >&2
  exit 2
fi
for source in "${sources[@]}"; do
  name="$(basename "$source" .cpp)"
  if "$compiler" -std=c++17 -Wall -Wextra -Werror -I"$root" -c "$source" -o "$out/$name.o"; then
    echo "ok      platform/$name.cpp"
  else
    echo "FAILED  platform/$name.cpp" >&2
    status=1
  fi
done
exit $status
