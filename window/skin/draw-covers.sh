#!/usr/bin/env bash
# Draws placeholder cover pictures, one per split count, into the folder
# given. Each has a size and colour of its own, so that a screenshot tells
# which one shows; the odd sizes make the centring's rounding visible.
set -euo pipefail
out=$1
mkdir -p "$out"
while read -r n size colour; do
  convert -size "$size" "xc:$colour" "PNG24:$out/video_fengmian_logo_$n.png"
done <<'TABLE'
1 121x73 #2E86C1
4 100x60 #C0392B
6 81x47 #27AE60
8 77x45 #8E44AD
9 91x55 #F1C40F
13 67x41 #16A085
16 63x37 #D35400
20 57x35 #7F8C8D
25 51x31 #E84393
36 45x27 #00CEC9
64 33x21 #6C5CE7
100 27x17 #FDCB6E
TABLE
