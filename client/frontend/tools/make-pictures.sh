#!/usr/bin/env bash
# Draws the launcher's pictures with ImageMagick: the window icon in its sizes, the game logo and
# the starry background. Run it again to redraw them; the results are committed under public/.
set -euo pipefail
cd "$(dirname "$0")/../public"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The icon: a violet ring around a stylised "O" on the dark page colour.
convert -size 512x512 xc:none \
  -fill '#1d1d1d' -draw 'roundrectangle 16,16 496,496 96,96' \
  -stroke '#9C27B0' -strokewidth 40 -fill none -draw 'circle 256,256 256,96' \
  -stroke '#cfa430' -strokewidth 24 -draw 'arc 136,136 376,376 200,340' \
  "$tmp/icon.png"
for s in 128 96 32 16; do
  convert "$tmp/icon.png" -resize ${s}x${s} "icons/favicon-${s}x${s}.png"
done
convert "$tmp/icon.png" -define icon:auto-resize=256,128,96,72,64,48,32,24,16 favicon.ico

# The logo: the game's name over a glowing emblem, on a transparent ground.
convert -size 1024x1024 xc:none \
  -fill '#9C27B033' -draw 'circle 512,420 512,80' \
  -stroke '#cfa430' -strokewidth 18 -fill none -draw 'polygon 512,150 760,560 264,560' \
  -stroke '#ffffff' -strokewidth 10 -draw 'circle 512,420 512,300' \
  -stroke none -fill white -font DejaVu-Sans-Bold -pointsize 150 \
  -gravity north -annotate +0+660 'TOLVENAR' \
  -fill '#cfa430' -pointsize 48 -annotate +0+840 'ORVO' \
  logo1.png

# The background: a night sky with a few thousand stars of varied brightness.
python3 - "$tmp/stars.ppm" <<'PY'
import random, sys
random.seed(1729)
W, H = 5000, 3500
top, bottom = (11, 16, 36), (27, 38, 54)
img = bytearray()
for y in range(H):
    t = y / (H - 1)
    img += bytes(round(a + (b - a) * t) for a, b in zip(top, bottom)) * W
for _ in range(6000):
    cx, cy = random.uniform(2, W - 3), random.uniform(2, H - 3)
    r = random.choice([0.7, 0.9, 1.1, 1.4, 1.8, 2.4])
    g = random.randint(120, 255)
    for y in range(int(cy - r), int(cy + r) + 1):
        for x in range(int(cx - r), int(cx + r) + 1):
            d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
            if d <= r:
                k = 1 - d / (r + 0.5)
                i = (y * W + x) * 3
                for c, v in enumerate((g, g, min(255, g + 20))):
                    img[i + c] = max(img[i + c], round(img[i + c] + (v - img[i + c]) * k))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6 %d %d 255\n" % (W, H))
    f.write(img)
PY
convert "$tmp/stars.ppm" -quality 82 -interlace Plane starrybg.jpg
