#!/usr/bin/env bash
# Builds and installs the player against a local demo server and starts it.
# Everything it makes stays in build-demo/ and demo-root/; arguments are passed on to the program.
#   scripts/demo.sh --offer-update   the server offers a newer, signed release made from the
#                                    installed program; accepting it installs it and starts it again
#   scripts/demo.sh --tour           a short tour on a virtual screen: the main keys are pressed and
#                                    each is printed with what the program spoke, then its exit status;
#                                    what the demo does on a machine without a display
set -euo pipefail

offer_update=0
tour=0
program_args=()
for argument in "$@"; do
  case "$argument" in
    --offer-update) offer_update=1 ;;
    --tour) tour=1 ;;
    *) program_args+=("$argument") ;;
  esac
done
[ -n "${DISPLAY:-}" ] || [ "$offer_update" = 1 ] || tour=1

repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"

port=8765
echo_port=8766
server="http://127.0.0.1:${port}"
demo_root="$repo/demo-root"
catalogue="$demo_root/catalogue"
install_root="$demo_root/install"
build="$repo/build-demo"

"$repo/scripts/setup.sh"

mkdir -p "$demo_root"
python3 "$repo/scripts/demo_server.py" "$catalogue" --port "$port" --generate-only

# The demo's own certificate authority for the HTTPS IP echo, which the demo build trusts, and the
# key that signs the releases the demo server offers, whose public half the demo build holds.
tls="$demo_root/tls"
if [ ! -f "$tls/ca.pem" ] || [ ! -f "$tls/echo.pem" ]; then
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Wavelark demo CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$tls/echo.key" -out "$tls/echo.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tls/echo.ext"
  openssl x509 -req -in "$tls/echo.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 3650 \
    -extfile "$tls/echo.ext" -out "$tls/echo.pem" 2>/dev/null
fi
release_key="$demo_root/release-key.pem"
[ -f "$release_key" ] || bash "$repo/scripts/sign-release.sh" new-key "$release_key"
public_key="$(bash "$repo/scripts/sign-release.sh" public-key "$release_key")"

server_args=(--port "$port" --echo-port "$echo_port" --tls-cert "$tls/echo.pem" --tls-key "$tls/echo.key")
if [ "$offer_update" = 1 ]; then
  server_args+=(--offer-update "$install_root" --signing-key "$release_key")
fi

# The server stops with this script (trap), and on its own should the script be killed outright.
python3 "$repo/scripts/demo_server.py" "$catalogue" "${server_args[@]}" --exit-with-pid $$ \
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
  -DWAVELARK_IP_ECHO_URL="https://127.0.0.1:${echo_port}/" \
  -DWAVELARK_CA_FILE="$tls/ca.pem" \
  -DWAVELARK_UPDATE_PUBLIC_KEY="$public_key" \
  -DWAVELARK_BUILD_TESTS=OFF
cmake --build "$build"
cmake --install "$build" --prefix "$install_root"

cleanup() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  if [ -n "${xvfb_pid:-}" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if [ "$tour" = 1 ]; then
  # The recording NVDA controller client: the tour reads what the program spoke from its log.
  recorder="$build/tour/nvdaControllerClient64.so"
  mkdir -p "$build/tour"
  # shellcheck disable=SC2046
  g++ -std=c++17 -O1 -shared -fPIC -o "$recorder" "$repo/tests/support/nvda_recorder.cpp" \
    $(pkg-config --cflags --libs Qt5Core)
  status=0
  python3 "$repo/scripts/demo_tour.py" "$install_root" "$recorder" "$demo_root/tour" || status=$?
  exit "$status"
fi

if [ -z "${DISPLAY:-}" ]; then
  # A screen of our own that outlives the program, so that a program restarted by an update has one too;
  # it never resets, since a program that connects while an X server resets cannot start.
  echo "No DISPLAY is set: starting the program on a virtual screen (Xvfb); it will not be visible."
  display_file="$demo_root/display"
  rm -f "$display_file"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  [ -s "$display_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$display_file")"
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
"$install_root/App/Wavelark" "${program_args[@]}" || status=$?

# An accepted update ends the program with status 0 and its hand-over script starts the new one, in
# a session of its own: the demo (and its server) lasts until that one ends too.
running_program() {
  local proc
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/exe" 2>/dev/null)" = "$install_root/App/Wavelark" ]; then
      echo "${proc#/proc/}"
      return 0
    fi
  done
  return 1
}
if [ "$status" = 0 ] && [ "$offer_update" = 1 ]; then
  restarted=""
  grace=25  # the new program may take a moment to appear after the script has gone
  for _ in $(seq 150); do
    restarted="$(running_program)" && break
    if [ ! -e "$install_root/updater.sh" ] && [ ! -e "$install_root/Wavelark.zip" ]; then
      grace=$((grace - 1))
      [ "$grace" -gt 0 ] || break
    fi
    sleep 0.2
  done
  if [ -n "$restarted" ]; then
    echo "The update was installed; the new program runs as process $restarted."
    while kill -0 "$restarted" 2>/dev/null; do sleep 1; done
  fi
fi
exit "$status"
