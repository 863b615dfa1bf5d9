#!/usr/bin/env bash
# Remakes the page's pictures (src/shell/page/assets) and the demo's news pictures
# (tools/demo-pictures) with ImageMagick 6 (Debian's imagemagick package).
#   bg.jpg     1200x700  the page background: a night sky, a castle on a crag, mountains and mist
#                        (1376x768), composed with the page's fades and glows (page-background.html)
#                        by Chromium at the window's size
#   news1.jpg  1408x768  a burning sunset over a sea with a lighthouse (demo news)
#   news2.jpg  1408x768  a glowing portal in a dark forest (demo news)
#   news3.jpg  768x1376  a lone tower under a crescent moon (portrait, demo news)
#   favicon.svg          the emblem (written by hand below, not rendered)
# Every random step is seeded, so a rerun gives the same pictures.
#
# usage: scripts/make-pictures.sh [page-assets-dir [demo-pictures-dir]]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/src/shell/page/assets}
demo=${2:-$here/tools/demo-pictures}
mkdir -p "$out" "$demo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

IM=convert
command -v magick >/dev/null 2>&1 && IM=magick
QUALITY=${QUALITY:-72}

# ridge W H BASE AMP SEED [STEP]: a mountain ridge as a closed polygon (points "x,y ...") from a sum of
# sines, filled down to the bottom edge. BASE is the mean height of the ridge line, AMP its swing.
ridge() {
  awk -v W="$1" -v H="$2" -v B="$3" -v A="$4" -v S="$5" -v ST="${6:-8}" 'function abs(v) { return v < 0 ? -v : v }
  BEGIN {
    printf "0,%d ", H
    for (x = 0; x <= W + ST; x += ST) {
      t = x / W
      # 1 - |sin| has sharp crests, which reads as rock rather than rolling hills
      y = B - A * (1.1 * (0.55 * (1 - abs(sin(t * 4.1 + S))) + 0.30 * (1 - abs(sin(t * 11.3 + 2 * S))) + 0.15 * sin(t * 37.7 + 3 * S)) - 0.5)
      y += (A / 14) * sin(x * 0.9 + S) # small jagged edge
      printf "%d,%d ", x, y
    }
    printf "%d,%d", W + ST, H
  }'
}

# stars W H SEED COUNT MAXY: a transparent layer of small stars, denser and brighter towards the top.
stars() {
  local w=$1 h=$2 seed=$3 count=$4 maxy=$5 pts
  pts=$(awk -v W="$w" -v M="$maxy" -v S="$seed" -v N="$count" 'BEGIN {
    srand(S)
    for (i = 0; i < N; i++) {
      x = int(rand() * W); y = int(rand() * rand() * M); a = 0.35 + rand() * 0.65
      r = (rand() < 0.08) ? 1.6 : 0.8
      printf "fill rgba(255,240,220,%.2f) circle %d,%d %d,%.1f ", a, x, y, x, y + r
    }
  }')
  "$IM" -size "${w}x${h}" xc:none -draw "$pts" "$work/stars.png"
}

# embers W H SEED COUNT: warm sparks drifting up from the lower half.
embers() {
  local w=$1 h=$2 seed=$3 count=$4 pts
  pts=$(awk -v W="$w" -v H="$h" -v S="$seed" -v N="$count" 'BEGIN {
    srand(S)
    for (i = 0; i < N; i++) {
      x = int(rand() * W); y = int(H * (0.35 + rand() * 0.65)); a = 0.25 + rand() * 0.6
      r = 0.8 + rand() * 1.6
      printf "fill rgba(255,%d,60,%.2f) circle %d,%d %d,%.1f ", 120 + int(rand() * 100), a, x, y, x, y + r
    }
  }')
  "$IM" -size "${w}x${h}" xc:none -draw "$pts" \( +clone -blur 0x3 \) -compose screen -composite "$work/embers.png"
}

# mist W H SEED COLOUR: soft drifting cloud bands, as a layer to screen over a picture.
mist() {
  "$IM" -size "$1x$2" -seed "$3" plasma:grey40-grey5 -blur 0x18 -colorspace gray \
    -sigmoidal-contrast 6x55% \( -size "$1x$2" xc:"$4" \) -compose multiply -composite "$work/mist.png"
}

# glow W H CX CY R COLOUR: a radial light of radius R at CX,CY on black (screened over a picture).
glow() {
  "$IM" -size "$(($5 * 2))x$(($5 * 2))" radial-gradient:"$6"-black \
    -background black -gravity northwest -extent "$(($5 * 2))x$(($5 * 2))" \
    \( -size "$1x$2" xc:black \) +swap -geometry "+$(($3 - $5))+$(($4 - $5))" -composite "$work/glow.png"
}

# windows X Y COUNTX COUNTY DX DY: lit window slits of a building, as draw primitives.
windows() {
  awk -v X="$1" -v Y="$2" -v NX="$3" -v NY="$4" -v DX="$5" -v DY="$6" 'BEGIN {
    srand(X * 7 + Y)
    for (j = 0; j < NY; j++) for (i = 0; i < NX; i++) if (rand() < 0.7) {
      x = X + i * DX; y = Y + j * DY
      printf "fill rgba(255,%d,70,0.95) rectangle %d,%d %d,%d ", 150 + int(rand() * 70), x, y, x + 3, y + 8
    }
  }'
}

# crescent CX CY R DX DY COLOUR: a crescent moon (a disc with an offset disc cut away) as a layer.
crescent() {
  "$IM" -size "$W"x"$H" xc:none -fill "$6" -draw "circle $1,$2 $1,$(($2 - $3))" \
    \( -size "$W"x"$H" xc:none -fill black -draw "circle $(($1 + $4)),$(($2 + $5)) $(($1 + $4)),$(($2 + $5 - $3))" \) \
    -compose dst-out -composite \( +clone -blur 0x2 \) -compose screen -composite "$work/moon.png"
}

jpeg() { "$IM" "$1" -strip -sampling-factor 4:2:0 -interlace JPEG -quality "$QUALITY" "jpg:$2"; }

# ---------------------------------------------------------------- bg.png: castle on a crag
W=1376 H=768
"$IM" -size ${W}x${H} gradient:'#0c0616'-'#3b1030' "$work/sky.png"
glow $W $H 980 560 520 '#ff5a2e'
"$IM" "$work/sky.png" \( "$work/glow.png" -evaluate multiply 0.55 \) -compose screen -composite "$work/sky.png"
glow $W $H 300 150 140 '#f4e2c8'
"$IM" "$work/sky.png" \( "$work/glow.png" -evaluate multiply 0.35 \) -compose screen -composite "$work/sky.png"
stars $W $H 11 420 520
"$IM" "$work/sky.png" "$work/stars.png" -compose over -composite "$work/sky.png"
mist $W $H 3 '#7a3a8a'
"$IM" "$work/sky.png" \( "$work/mist.png" -evaluate multiply 0.8 \) -compose screen -composite "$work/sky.png"
# the moon: a pale disc with a darker shadow bite, haloed by the glow above
crescent 300 150 46 22 -12 '#f3e3c6'
"$IM" "$work/sky.png" "$work/moon.png" -compose over -composite "$work/sky.png"
far=$(ridge $W $H 480 130 1.3)
mid=$(ridge $W $H 590 90 4.1)
near=$(ridge $W $H 690 40 2.2 6)
castle="polygon 640,768 700,640 760,560 800,470 850,430 900,440 960,470 1010,540 1060,600 1110,680 1150,768
rectangle 830,330 870,450 rectangle 890,370 960,450 rectangle 975,300 1005,470 rectangle 800,390 830,450
polygon 826,330 850,270 874,330 polygon 886,370 925,320 964,370 polygon 971,300 990,230 1009,300
polygon 796,390 815,350 834,390 rectangle 845,450 985,480
rectangle 893,362 900,370 rectangle 908,362 915,370 rectangle 923,362 930,370 rectangle 938,362 945,370 rectangle 953,362 960,370"
"$IM" "$work/sky.png" \
  -fill '#2a1034' -draw "polygon $far" \
  -fill '#1a0a24' -draw "polygon $mid" \
  -fill '#0c0612' -draw "$castle" \
  -draw "$(windows 840 350 3 8 12 12) $(windows 982 320 2 12 12 12) $(windows 900 390 5 5 12 12)" \
  -fill '#07030b' -draw "polygon $near" "$work/bg.png"
mist $W $H 5 '#b0506a'
"$IM" "$work/bg.png" \( "$work/mist.png" -evaluate multiply 0.35 \) -compose screen -composite \
  \( -size ${W}x${H} radial-gradient:white-'#1a1020' -resize ${W}x${H}! \) -compose multiply -composite "$work/bg.png"
embers $W $H 5 120
"$IM" "$work/bg.png" "$work/embers.png" -compose over -composite "$work/bg.png"
jpeg "$work/bg.png" "$work/castle.jpg"
# The page paints one picture: the layers above are composed here, at the window's size, and the
# result is a baseline JPEG (a progressive one decodes more slowly at start-up).
cp "$here/scripts/page-background.html" "$work/background.html"
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
  --window-size=1200,700 --screenshot="$work/background.png" "file://$work/background.html" >/dev/null 2>&1
"$IM" "$work/background.png" -strip -sampling-factor 4:2:0 -quality 85 "jpg:$out/bg.jpg"

# ---------------------------------------------------------------- news1.png: sunset sea and lighthouse
W=1408 H=768
# sky and sea are made apart so the sun sets behind the horizon line at y=470
"$IM" -size ${W}x470 gradient:'#1c0824'-'#ff6a2e' "$work/sky1.png"
glow $W 470 704 470 320 '#ffd27a'
"$IM" "$work/sky1.png" \( "$work/glow.png" -evaluate multiply 0.9 \) -compose screen -composite \
  -fill '#ffe2a0' -draw 'circle 704,470 704,378' "$work/sky1.png"
mist $W 470 9 '#ff8a5a'
"$IM" "$work/sky1.png" \( "$work/mist.png" -evaluate multiply 0.45 \) -compose screen -composite "$work/sky1.png"
refl=$(awk 'BEGIN { srand(4); for (i = 0; i < 58; i++) { y = 4 + i * 5 + int(rand() * 3); w = 190 - i * 2 + int(rand() * 50);
  x = 704 - w / 2 + int((rand() - 0.5) * 40); printf "fill rgba(255,%d,120,%.2f) rectangle %d,%d %d,%d ", 160 + int(rand() * 80), 0.75 - i * 0.011, x, y, x + w, y + 1 } }')
"$IM" -size ${W}x298 gradient:'#5a1a22'-'#07030b' "$work/sea1.png"
glow $W 298 704 0 260 '#ff9a5a'
"$IM" "$work/sea1.png" \( "$work/glow.png" -evaluate multiply 0.45 \) -compose screen -composite -draw "$refl" "$work/sea1.png"
"$IM" "$work/sky1.png" "$work/sea1.png" -append "$work/n1.png"
cliff="polygon 0,768 0,420 90,400 180,430 260,470 330,520 380,560 420,768
polygon 150,400 158,250 186,250 194,400 rectangle 146,236 198,250 polygon 150,236 172,200 194,236"
"$IM" "$work/n1.png" -fill '#0b0509' -draw "$cliff" -fill '#fff0b0' -draw 'rectangle 160,212 184,232' \
  -fill '#0b0509' -draw "polygon 1408,768 1408,500 1330,520 1240,560 1180,600 1120,768" "$work/n1.png"
# the lighthouse beam, a soft wedge of light reaching over the sea
"$IM" -size ${W}x${H} xc:black -fill '#8a6a40' -draw 'polygon 184,222 780,180 780,262' -blur 0x14 "$work/beam.png"
"$IM" "$work/n1.png" \( "$work/beam.png" -evaluate multiply 0.7 \) -compose screen -composite \
  \( -size ${W}x${H} radial-gradient:white-'#2a1420' -resize ${W}x${H}! \) -compose multiply -composite "$work/n1.png"
jpeg "$work/n1.png" "$demo/news1.jpg"

# ---------------------------------------------------------------- news2.png: portal in a dark forest
"$IM" -size ${W}x${H} gradient:'#060a14'-'#140a22' "$work/n2.png"
glow $W $H 704 450 380 '#8a3aff'
"$IM" "$work/n2.png" \( "$work/glow.png" -evaluate multiply 0.8 \) -compose screen -composite "$work/n2.png"
mist $W $H 21 '#5a7aff'
"$IM" "$work/n2.png" \( "$work/mist.png" -evaluate multiply 0.5 \) -compose screen -composite "$work/n2.png"
# the portal: a glowing ring of light with a bright rim, a stone arch around it
"$IM" -size ${W}x${H} xc:black -fill none -stroke '#c89aff' -strokewidth 18 -draw 'ellipse 704,470 120,200 0,360' \
  -blur 0x14 -stroke '#ffffff' -strokewidth 4 -draw 'ellipse 704,470 116,196 0,360' "$work/ring.png"
"$IM" -size ${W}x${H} xc:black -fill '#3a1a7a' -draw 'ellipse 704,470 112,192 0,360' -blur 0x30 "$work/inner.png"
"$IM" "$work/n2.png" "$work/inner.png" -compose screen -composite "$work/ring.png" -compose screen -composite "$work/n2.png"
trees=$(awk 'BEGIN { srand(12); for (i = 0; i < 26; i++) { x = int(rand() * 1408); if (x > 520 && x < 890) continue;
  h = 380 + int(rand() * 360); w = 40 + int(rand() * 50); b = 768; c = (i % 3 == 0) ? "#0a0812" : "#05040a";
  printf "fill %s polygon %d,%d %d,%d %d,%d ", c, x - w, b, x, b - h, x + w, b;
  for (k = 1; k <= 5; k++) { yy = b - h + k * h / 6; ww = w * (0.6 + k * 0.35); printf "polygon %d,%d %d,%d %d,%d ", x - ww, yy + 40, x, yy - 50, x + ww, yy + 40 } } }')
"$IM" "$work/n2.png" -draw "$trees" -fill '#04030a' -draw "polygon $(ridge $W $H 700 25 0.7 6)" "$work/n2.png"
# the portal's light spilling over the ground in front of it
"$IM" -size ${W}x${H} xc:black -fill '#7a4ad0' -draw 'ellipse 704,690 300,34 0,360' -blur 0x22 "$work/pool.png"
"$IM" "$work/n2.png" \( "$work/pool.png" -evaluate multiply 0.8 \) -compose screen -composite "$work/n2.png"
embers $W $H 17 160
"$IM" "$work/embers.png" -modulate 100,100,30 "$work/spark.png"   # hue turned from orange to violet-blue
"$IM" "$work/n2.png" "$work/spark.png" -compose screen -composite \
  \( -size ${W}x${H} radial-gradient:white-'#101020' -resize ${W}x${H}! \) -compose multiply -composite "$work/n2.png"
jpeg "$work/n2.png" "$demo/news2.jpg"

# ---------------------------------------------------------------- news3.png: tower under a crescent moon
W=768 H=1376
"$IM" -size ${W}x${H} gradient:'#0a0618'-'#5a1a30' "$work/n3.png"
glow $W $H 520 260 300 '#f4e2c8'
"$IM" "$work/n3.png" \( "$work/glow.png" -evaluate multiply 0.4 \) -compose screen -composite "$work/n3.png"
stars $W $H 23 360 900
"$IM" "$work/n3.png" "$work/stars.png" -compose over -composite "$work/n3.png"
mist $W $H 31 '#a05a8a'
"$IM" "$work/n3.png" \( "$work/mist.png" -evaluate multiply 0.55 \) -compose screen -composite "$work/n3.png"
tower="rectangle 300,560 420,1200 polygon 280,560 360,400 440,560 rectangle 290,700 430,720
rectangle 420,820 500,1200 polygon 410,820 460,740 510,820 polygon 180,1376 240,1140 330,1100 480,1120 600,1180 700,1376"
crescent 520 260 70 34 -20 '#f6e8cc'
"$IM" "$work/n3.png" "$work/moon.png" -compose over -composite \
  -fill '#0b0510' -draw "$tower" -draw "$(windows 330 600 3 9 24 60) $(windows 445 860 2 5 24 60)" \
  -fill '#06030a' -draw "polygon $(ridge $W $H 1260 50 5.0 6)" "$work/n3.png"
embers $W $H 29 110
"$IM" "$work/n3.png" "$work/embers.png" -compose over -composite \
  \( -size ${W}x${H} radial-gradient:white-'#1a1020' -resize ${W}x${H}! \) -compose multiply -composite "$work/n3.png"
jpeg "$work/n3.png" "$demo/news3.jpg"

# ---------------------------------------------------------------- favicon.svg: the emblem
# A crimson ring and shield carrying a white crowned "M" with a sword hanging from it; along the
# bottom edge a faint row of small white diamonds and dots, the maker's mark.
cat > "$out/favicon.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1000 1000" width="1000" height="1000">
  <defs>
    <linearGradient id="shine" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#ff3a6c"/>
      <stop offset="1" stop-color="#F80445"/>
    </linearGradient>
  </defs>
  <circle cx="500" cy="470" r="430" fill="none" stroke="#F80445" stroke-width="34"/>
  <circle cx="500" cy="470" r="382" fill="none" stroke="#FFFFFF" stroke-width="10" stroke-dasharray="24 18"/>
  <path d="M500 150 L760 240 L760 500 C760 660 640 760 500 830 C360 760 240 660 240 500 L240 240 Z"
        fill="url(#shine)" stroke="#FFFFFF" stroke-width="22" stroke-linejoin="round"/>
  <path d="M300 620 L300 380 L400 500 L500 330 L600 500 L700 380 L700 620 L630 620 L630 530 L590 590
           L500 460 L410 590 L370 530 L370 620 Z" fill="#FFFFFF"/>
  <path d="M500 190 L525 250 L500 290 L475 250 Z" fill="#FFFFFF"/>
  <circle cx="500" cy="506" r="15" fill="#FFFFFF"/>
  <rect x="490" y="516" width="20" height="78" rx="5" fill="#FFFFFF"/>
  <rect x="428" y="592" width="144" height="20" rx="8" fill="#FFFFFF"/>
  <path d="M485 612 L515 612 L511 756 L500 790 L489 756 Z" fill="#FFFFFF"/>
  <g fill="#FFFFFF" opacity="0.35">
    <path d="M290 955 l12 -12 l12 12 l-12 12 Z"/>
    <circle cx="350" cy="955" r="7"/>
    <path d="M386 955 l12 -12 l12 12 l-12 12 Z"/>
    <circle cx="446" cy="955" r="7"/>
    <path d="M482 955 l18 -18 l18 18 l-18 18 Z"/>
    <circle cx="554" cy="955" r="7"/>
    <path d="M590 955 l12 -12 l12 12 l-12 12 Z"/>
    <circle cx="650" cy="955" r="7"/>
    <path d="M686 955 l12 -12 l12 12 l-12 12 Z"/>
  </g>
</svg>
SVG

for f in "$out/bg.jpg" "$demo/news1.jpg" "$demo/news2.jpg" "$demo/news3.jpg"; do
  printf '%-10s %s  %s bytes\n' "${f##*/}" "$(identify -format '%m %wx%h' "$f")" "$(stat -c %s "$f")"
done
