#!/usr/bin/env bash
# Builds and installs the player against a local demo server and starts it.
# Everything it makes stays in build-demo/ and demo-root/; arguments are passed on to the program.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"

port=8765
server="http://127.0.0.1:${port}"
demo_root="$repo/demo-root"
catalogue="$demo_root/catalogue"
install_root="$demo_root/install"
build="$repo/build-demo"

"$repo/scripts/setup.sh"

mkdir -p "$demo_root"
python3 "$repo/scripts/demo_server.py" "$catalogue" --port "$port" --generate-only

# The server stops with this script (trap), and on its own should the script be killed outright.
python3 "$repo/scripts/demo_server.py" "$catalogue" --port "$port" --exit-with-pid $$ \
  >"$demo_root/server.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT

for _ in $(seq 50); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "The demo server did not start:" >&2
    cat "$demo_root/server.log" >&2
    exit 1
  fi
  wget -q -O /dev/null "$server/server/db/" && break
  sleep 0.2
done
wget -q -O /dev/null "$server/server/db/" || { echo "The demo server does not answer on $server" >&2; exit 1; }
echo "Demo catalogue: $server/server/db/ (log: $demo_root/server.log)"

generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S "$repo" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWAVELARK_SERVER="$server" \
  -DWAVELARK_BUILD_TESTS=OFF
cmake --build "$build"
cmake --install "$build" --prefix "$install_root"

run=()
if [ -z "${DISPLAY:-}" ]; then
  echo "No DISPLAY is set: starting the program on a virtual screen (xvfb-run -a); it will not be visible."
  run=(xvfb-run -a)
fi

have_sound_output() {
  [ -n "${PULSE_SERVER:-}" ] && return 0
  [ -n "${XDG_RUNTIME_DIR:-}" ] && { [ -S "$XDG_RUNTIME_DIR/pulse/native" ] || [ -S "$XDG_RUNTIME_DIR/pipewire-0" ]; } && return 0
  [ -r /proc/asound/cards ] && ! grep -q 'no soundcards' /proc/asound/cards && return 0
  [ -f "$HOME/.asoundrc" ]
}
if [ -z "${SDL_AUDIODRIVER:-}" ] && ! have_sound_output; then
  # The mixer cannot open a missing sound card and start-up would end; a silent driver lets it run.
  echo "No sound output found: interface sounds go to SDL's silent driver (set SDL_AUDIODRIVER to choose another)."
  export SDL_AUDIODRIVER=dummy
fi

# The program is started from the root folder, the way its update script starts it. It runs as a
# child rather than through exec, so that the trap above can stop the server when it ends.
cd "$install_root"
status=0
"${run[@]}" "$install_root/App/Wavelark" "$@" || status=$?
exit "$status"
