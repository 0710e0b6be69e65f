#!/usr/bin/env bash
# Makes the program's sounds, the spoken instruction and the tray icon in this folder.
# The results are committed, so the build itself needs none of the tools used here.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"

need=()
command -v espeak-ng >/dev/null 2>&1 || need+=(espeak-ng)
command -v sox >/dev/null 2>&1 || need+=(sox)
command -v python3 >/dev/null 2>&1 || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

pcm16=(-b 16 -e signed-integer -c 1)

# Click: a 40 ms burst, a high tone over a little noise, dying away quickly so it stays unobtrusive
# when played on every key.
sox -n -r 44100 "${pcm16[@]}" "$work/tone.wav" synth 0.04 sine 1800
sox -n -r 44100 "${pcm16[@]}" "$work/noise.wav" synth 0.04 whitenoise vol 0.25
sox -m "$work/tone.wav" "$work/noise.wav" -r 44100 "${pcm16[@]}" "$here/click.wav" \
  fade q 0.001 0.04 0.034 vol 0.6

# Remove: two falling tones, 75 ms each, short fades so the step between them does not crackle.
sox -n -r 44100 "${pcm16[@]}" "$work/high.wav" synth 0.075 sine 880 fade h 0.005 0.075 0.01
sox -n -r 44100 "${pcm16[@]}" "$work/low.wav" synth 0.075 sine 587 fade h 0.005 0.075 0.02
sox "$work/high.wav" "$work/low.wav" -r 44100 "${pcm16[@]}" "$here/remove.wav" vol 0.6

# The key names are written the way they are said, so that the Russian voice pronounces them.
read -r -d '' text <<'EOF' || true
Инструкция по управлению программой Вэйвларк.
Стрелки вверх и вниз: перемещение по списку станций.
Энтер: войти в папку или включить станцию.
Бэкспэйс: назад.
Эф один: пауза и продолжение.
Эф два: избранное.
Эф три: добавить в избранное.
Эф четыре: удалить из избранного.
Эф пять и эф шесть: тише и громче.
Эф семь: загрузить свой плейлист.
Эф восемь: переключить аудиоустройство.
Эф девять: видео.
Эф десять и эф одиннадцать, а также шифт плюс зэт и шифт плюс икс: перемотка назад и вперёд.
Эф двенадцать: эта инструкция.
Контрол плюс эр: начать запись.
Контрол плюс пэ: пауза записи.
Контрол плюс эс: остановить запись.
Альт плюс эм: свернуть в трей.
Альт плюс эф четыре: выход.
EOF

espeak-ng -v ru -s 175 -g 3 -w "$work/speech.wav" "$text"
# Half a second of silence at both ends, so the first word is not clipped by the device opening.
sox "$work/speech.wav" -r 22050 "${pcm16[@]}" "$here/instruction.wav" pad 0.5 0.5 norm -3

length="$(soxi -D "$here/instruction.wav")"
if ! awk -v l="$length" 'BEGIN { exit !(l < 60) }'; then
  echo "instruction.wav is ${length} s long, more than a minute" >&2
  exit 1
fi

python3 - "$here/icon.png" <<'EOF'
import math
import struct
import sys
import zlib

SIZE = 64
BACKGROUND = (28, 63, 110)
FOREGROUND = (255, 255, 255)


def coverage(distance, half_width):
    """Share of a pixel inside a stroke, from its distance to the stroke's middle line."""
    return max(0.0, min(1.0, half_width + 0.5 - distance))


def pixel(x, y):
    cx, cy = x + 0.5, y + 0.5
    # Rounded square backdrop.
    corner = 12.0
    qx = max(abs(cx - 32) - (32 - corner), 0.0)
    qy = max(abs(cy - 32) - (32 - corner), 0.0)
    inside = coverage(math.hypot(qx, qy) - corner + 0.5, 0.5) if (qx or qy) else 1.0
    if inside <= 0:
        return (0, 0, 0, 0)

    ink = 0.0
    ox, oy = 32.0, 40.0
    dx, dy = cx - ox, cy - oy
    r = math.hypot(dx, dy)
    ink = max(ink, coverage(r, 4.0))  # the transmitter
    # Mast from the transmitter down to a small base.
    if oy <= cy <= 56:
        ink = max(ink, coverage(abs(dx), 1.5))
    if 54 <= cy <= 57:
        ink = max(ink, coverage(abs(dx), 7.0) * coverage(abs(cy - 55.5), 1.5))
    # Waves on both sides, within 50 degrees of the horizontal.
    angle = math.degrees(math.atan2(-dy, abs(dx)))
    if abs(angle) <= 50:
        fade = coverage((abs(angle) - 47) / 3.0, 0.0) if abs(angle) > 47 else 1.0
        for radius in (10.0, 17.0, 24.0):
            ink = max(ink, coverage(abs(r - radius), 1.75) * fade)

    rgb = tuple(round(b + (f - b) * ink) for b, f in zip(BACKGROUND, FOREGROUND))
    return rgb + (round(255 * inside),)


rows = bytearray()
for y in range(SIZE):
    rows.append(0)  # filter: none
    for x in range(SIZE):
        rows.extend(pixel(x, y))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


png = (b"\x89PNG\r\n\x1a\n"
       + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
       + chunk(b"IEND", b""))
with open(sys.argv[1], "wb") as out:
    out.write(png)
EOF

for f in click.wav remove.wav instruction.wav; do
  printf '%s: %s s, %s Hz\n' "$f" "$(soxi -D "$here/$f")" "$(soxi -r "$here/$f")"
done
echo "icon.png: $(stat -c %s "$here/icon.png") bytes"
