#!/usr/bin/env bash
# Runs a Windows program under wine64: `wine-run.sh program.exe args...`; `wine-run.sh --check`
# says whether wine64 can run here; `wine-run.sh --stop` ends what still runs in the prefix and
# `--wait` waits until it has ended by itself. The caller sets WINEPREFIX (the tests use a private
# prefix in the build folder).
set -euo pipefail

wine="$(command -v wine64 || true)"
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64   # Debian's wine64 package keeps it off PATH
fi

if [ "${1:-}" = "--check" ]; then
  [ -n "$wine" ] || { echo "wine64 not found (package wine64)"; exit 1; }
  "$wine" --version >/dev/null 2>&1 || { echo "$wine does not run on this machine"; exit 1; }
  echo "$wine"
  exit 0
fi

[ -n "$wine" ] || { echo "wine-run: wine64 not found (package wine64)" >&2; exit 127; }
: "${WINEPREFIX:?wine-run: set WINEPREFIX}"
export WINEPREFIX

server="$(dirname "$wine")/wineserver"
[ -x "$server" ] || server="$(command -v wineserver || true)"
if [ "${1:-}" = "--stop" ]; then
  [ -z "$server" ] || "$server" -k 2>/dev/null || true
  exit 0
fi
if [ "${1:-}" = "--wait" ]; then
  [ -z "$server" ] || "$server" -w 2>/dev/null || true
  exit 0
fi
# Quiet, and no offer to install Mono or Gecko into the prefix.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec "$wine" "$@"
