# Reading the screen of the run command's program on an X display, with
# ImageMagick. Sourced by the screenshot script and the run command's test.

# The screen as a PNG file.
screen_take() {
  import -window root "$1" 2>/dev/null
}

# The program's window on the screen (WxH+X+Y): what is not the bare root's
# black. Empty while the screen is all black.
screen_window() {
  local box
  box=$(convert "$1" -format '%@' info: 2>/dev/null) || return 0
  case "$box" in
    0x0* | 1x1*) ;;
    *) echo "$box" ;;
  esac
}

# The share (0 to 1) of yellow pixels in a cell of the example page's
# 851x630 grid of four, at the window's top left: cell 0 or 1 of the top row.
cell_yellow() {
  local file=$1 cell=$2 box x y
  box=$(screen_window "$file")
  [ -n "$box" ] || { echo 0; return; }
  x=$(echo "$box" | cut -d+ -f2)
  y=$(echo "$box" | cut -d+ -f3)
  convert "$file" -crop "425x315+$((x + cell * 425))+$y" +repage -alpha off \
    -fuzz 15% -fill black +opaque yellow -fill white -opaque yellow -format '%[fx:mean]' info: 2>/dev/null || echo 0
}

# Live video in the first cell: the test pattern's yellow bar fills a good
# part of it (and none of the second), and the cell changed between two
# screens taken apart.
first_cell_playing() {
  local first=$1 later=$2 changed
  awk -v a="$(cell_yellow "$first" 0)" -v b="$(cell_yellow "$later" 0)" -v c="$(cell_yellow "$later" 1)" \
    'BEGIN { exit !(a > 0.05 && b > 0.05 && c < 0.01) }' || return 1
  changed=$(compare -metric AE "$first" "$later" null: 2>&1 | cut -d' ' -f1) || true
  awk -v n="${changed:-0}" 'BEGIN { exit !(n > 1000) }'
}
