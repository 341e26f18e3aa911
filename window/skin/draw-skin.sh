#!/usr/bin/env bash
# Draws the placeholder pictures of the cells' decorations into the folder
# given: the strip's and toolbar's buttons in each look (normal _n, hover _p,
# pressed _h, disabled _d, active _ing), their marks, the toast's refresh and
# replay pictures, the three loading frames and the bands' backgrounds.
# Simple line drawings on transparent ground, as a skin would replace them.
set -euo pipefail
out=$1
mkdir -p "$out"
font=/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf

# draw FILE SIZE COLOUR DRAW-PRIMITIVES...: strokes in the colour.
draw() {
  local file=$1 size=$2 colour=$3
  shift 3
  convert -size "$size" xc:none -stroke "$colour" -strokewidth 2 -fill none "$@" "PNG32:$out/$file"
}
# label FILE SIZE COLOUR TEXT: a framed short text.
label() {
  convert -size "$2" xc:none -stroke "$3" -strokewidth 1 -fill none -draw "roundrectangle 0,2 17,15 3,3" \
    -stroke none -fill "$3" -font "$font" -pointsize 9 -gravity center -annotate +0+0 "$4" "PNG32:$out/$1"
}

# Each look's colour.
declare -A look=([_n]='#e6e6e6' [_p]='#7cc0ff' [_h]='#3a8ee6' [_d]='#6b6b6b' [_ing]='#ff5a4e')
icon=18x18
for s in _n _p _h _d _ing; do
  c=${look[$s]}
  draw "video_icon_xuanfu_screenshot$s.png" $icon "$c" -draw "roundrectangle 1,4 16,15 2,2" -draw "circle 9,10 9,7" \
    -draw "line 6,4 8,2" -draw "line 8,2 11,2"
  draw "video_icon_xuanfu_takevideo$s.png" $icon "$c" -draw "roundrectangle 1,4 11,14 2,2" -draw "polygon 12,9 17,5 17,13"
  draw "video_icon_takevideo$s.png" $icon "$c" -fill "$c" -draw "circle 9,9 9,3"
  draw "video_icon_xuanfu_speak$s.png" $icon "$c" -draw "roundrectangle 6,1 11,10 2,2" -draw "arc 3,5 14,13 0,180" \
    -draw "line 9,13 9,16"
  draw "video_icon_speak$s.png" $icon "$c" -fill "$c" -draw "roundrectangle 6,1 11,10 2,2" -fill none \
    -draw "arc 3,5 14,13 0,180" -draw "line 9,13 9,16"
  draw "video_xuanfu_cloudterrace$s.png" $icon "$c" -draw "circle 9,9 9,6" -draw "polygon 9,0 6,3 12,3" \
    -draw "polygon 9,17 6,14 12,14" -draw "polygon 0,9 3,6 3,12" -draw "polygon 17,9 14,6 14,12"
  draw "video_cloudterrace$s.png" $icon "$c" -fill "$c" -draw "circle 9,9 9,6" -draw "polygon 9,0 6,3 12,3" \
    -draw "polygon 9,17 6,14 12,14" -draw "polygon 0,9 3,6 3,12" -draw "polygon 17,9 14,6 14,12"
  label "video_xuanfu_sd$s.png" $icon "$c" SD
  label "video_xuanfu_hd$s.png" $icon "$c" HD
  draw "video_xuanfu_sound_on$s.png" $icon "$c" -draw "polygon 1,6 5,6 10,2 10,15 5,11 1,11" -draw "arc 9,5 14,12 -60,60" \
    -draw "arc 9,2 17,15 -60,60"
  draw "video_xuanfu_sound_off$s.png" $icon "$c" -draw "polygon 1,6 5,6 10,2 10,15 5,11 1,11" -draw "line 12,6 17,11" \
    -draw "line 17,6 12,11"
  draw "common_icon_close$s.png" 20x20 "$c" -draw "line 4,4 15,15" -draw "line 15,4 4,15"
  draw "video_refresh$s.png" 40x40 "$c" -strokewidth 3 -draw "arc 6,6 33,33 -60,250" -fill "$c" \
    -draw "polygon 33,4 34,17 22,13"
  draw "video_replay$s.png" 40x40 "$c" -strokewidth 3 -draw "circle 20,20 20,5" -fill "$c" -draw "polygon 16,12 29,20 16,28"
done

# Marks of the toolbar.
draw icon_share_in_n.png 20x20 '#7cc0ff' -draw "circle 5,10 5,7" -draw "circle 15,4 15,2" -draw "circle 15,16 15,14" \
  -draw "line 7,9 13,5" -draw "line 7,11 13,15"
draw icon_share_out_n.png 20x20 '#e6e6e6' -draw "circle 5,10 5,7" -draw "circle 15,4 15,2" -draw "circle 15,16 15,14" \
  -draw "line 7,9 13,5" -draw "line 7,11 13,15"
draw nvrlist_icon_alarmplan.png 20x20 '#ffb020' -draw "polygon 10,1 19,18 1,18" -draw "line 10,7 10,12" -draw "point 10,15"
draw video_icon_recording.png 14x25 '#ff3b30' -fill '#ff3b30' -draw "circle 7,12 7,7"
draw video_talkback_3.png 60x35 '#5ee07a' -strokewidth 3 -draw "line 12,14 12,21" -draw "line 20,10 20,25" \
  -draw "line 28,5 28,30" -draw "line 36,10 36,25" -draw "line 44,14 44,21"

# The loading frames: a ring with its bright arc a third further each time.
for i in 1 2 3; do
  start=$(( (i - 1) * 120 - 90 ))
  convert -size 48x48 xc:none -stroke '#4a4a4f' -strokewidth 4 -fill none -draw "circle 24,24 24,6" \
    -stroke '#e6e6e6' -draw "arc 6,6 42,42 $start,$((start + 100))" "PNG32:$out/video_loading_$i.png"
done

# The bands' backgrounds, tiled across: dark, fading toward the video.
convert -size 8x35 gradient:'rgba(0,0,0,0)'-'rgba(0,0,0,0.7)' "PNG32:$out/vedio_bg_bottom.png"
convert -size 8x35 gradient:'rgba(0,0,0,0.7)'-'rgba(0,0,0,0)' "PNG32:$out/vedio_bg_top.png"
convert -size 8x23 'xc:rgba(20,20,24,0.6)' "PNG32:$out/common_icon_bg_3.png"

# The PTZ cursors: an arrow toward each of the eight directions.
mkdir -p "$out/theme/cur"
while read -r name angle; do
  convert -size 32x32 xc:none -stroke '#202224' -strokewidth 1 -fill '#f2f2f2' \
    -draw "polygon 16,2 27,15 20,15 20,29 12,29 12,15 5,15" -virtual-pixel transparent -distort SRT "$angle" \
    "PNG32:$out/theme/cur/mouse_$name.png"
done <<'TABLE'
up 0
rightup 45
right 90
rightdown 135
down 180
leftdown 225
left 270
leftup 315
TABLE
