#!/usr/bin/env bash
# Runs a command in a network namespace of its own and fails when the command sent anything
# beyond the loopback: a name lookup or a connection to an outside address.
#
#   bash scripts/offline.sh ctest --test-dir build/asan ...
#
# The namespace has the loopback and one tunnel interface that holds the default routes: whatever
# leaves the loopback goes there, where a watcher reads it and nothing answers. Name lookups
# are sent to a name server on that interface (a private resolv.conf in a mount namespace), so a
# lookup shows as a packet to port 53 even where the host's resolver listens on the loopback.
# Needs root (as CI runs it), or else unprivileged user namespaces and a /dev/net/tun open to all.
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  [[ $# -gt 0 ]] || { echo "usage: $0 command [argument...]" >&2; exit 2; }
  if [[ $(id -u) -eq 0 ]]; then
    exec unshare --net --mount -- bash "$0" --inside "$@"
  fi
  exec unshare --user --map-root-user --net --mount -- bash "$0" --inside "$@"
fi
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The watcher owns the tunnel interface: the kernel hands it every packet routed there. It writes
# one line per IPv4 packet and per IPv6 packet (the interface's own neighbour and multicast traffic
# aside) and says when it listens.
python3 - "$work/seen" "$work/ready" <<'EOF_PY' &
import fcntl, os, socket, struct, sys
seen, ready = sys.argv[1], sys.argv[2]
TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000
tun = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", b"wl-out", IFF_TUN | IFF_NO_PI))
open(ready, "w").close()
with open(seen, "a", buffering=1) as out:
    while True:
        packet = os.read(tun, 65535)
        version = packet[0] >> 4
        if version == 4 and len(packet) >= 20:
            proto = packet[9]
            dst = socket.inet_ntop(socket.AF_INET, packet[16:20])
            header = (packet[0] & 0x0F) * 4
        elif version == 6 and len(packet) >= 40:
            proto = packet[6]
            dst = socket.inet_ntop(socket.AF_INET6, packet[24:40])
            header = 40
            if proto == 58 or dst.startswith("ff"):
                continue
        else:
            continue
        port = ""
        if proto in (6, 17) and len(packet) >= header + 4:
            port = ":%d" % struct.unpack("!H", packet[header + 2:header + 4])[0]
        name = ""
        if proto == 17 and port == ":53":
            # The name a lookup asks for: the first question of the DNS message.
            labels, at = [], header + 8 + 12
            while at < len(packet) and 0 < packet[at] < 64:
                labels.append(packet[at + 1:at + 1 + packet[at]].decode("ascii", "replace"))
                at += 1 + packet[at]
            name = " " + ".".join(labels)
        out.write("%s %s%s%s\n" % ({6: "tcp", 17: "udp"}.get(proto, "ip%d" % proto), dst, port, name))
EOF_PY
watcher=$!
for _ in $(seq 1 200); do
  [[ -e "$work/ready" ]] && break
  kill -0 "$watcher" 2>/dev/null || break
  sleep 0.05
done
[[ -e "$work/ready" ]] || { echo "offline: the packet watcher could not open its tunnel" >&2; exit 1; }

ip link set lo up
ip link set wl-out up
ip addr add 198.51.100.1/24 dev wl-out
ip -6 addr add 2001:db8::1/64 dev wl-out nodad
ip route add default dev wl-out
ip -6 route add default dev wl-out

printf 'nameserver 198.51.100.53\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

status=0
"$@" || status=$?

kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
if [[ -s "$work/seen" ]]; then
  echo "offline: the run sent packets beyond the loopback (what, where, how many):" >&2
  sort "$work/seen" | uniq -c | sort -rn | head -40 >&2
  [[ $status -ne 0 ]] || status=1
fi
exit $status
