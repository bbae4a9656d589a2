#!/usr/bin/env bash
# Draws the utility's artwork with ImageMagick: the modem's front panel
# (482 x 81, with a socket under each of the five lights where the main
# window lays its coloured shapes), the 37 x 22 setup picture, the program
# icon and the two 16 x 16 tray images. The PNGs are committed; run this
# again only to change them. -strip keeps the files free of dates, so a
# rerun without changes leaves git clean.
set -euo pipefail
cd "$(dirname "$0")"

font=DejaVu-Sans
bold=DejaVu-Sans-Bold
out=(-depth 8 -strip -define png:exclude-chunks=date,time)

# The front panel. Light sockets sit one pixel around the 12 x 7 shapes at
# left 126, 169, 232, 293 and 355, top 39; each light's name is printed
# under it.
lights=(126:POWER 169:STATUS 232:ADSL 293:ETHERNET 355:USB)
draw=()
for entry in "${lights[@]}"; do
  x=${entry%%:*}
  name=${entry#*:}
  centre=$((x + 6))
  draw+=(-fill '#101214' -stroke '#5a6068' -strokewidth 1
         -draw "rectangle $((x - 2)),37 $((x + 13)),47")
  draw+=(-stroke none -fill '#c9ced6' -font "$font" -pointsize 7
         -draw "text $((centre - ${#name} * 5 / 2)),59 '$name'")
done

convert -size 482x81 gradient:'#4a5059'-'#23262b' \
  -fill none -stroke '#7b838e' -strokewidth 1 -draw 'roundrectangle 2,2 479,78 8,8' \
  -stroke '#1a1c20' -draw 'roundrectangle 4,4 477,76 7,7' \
  -fill '#30343a' -stroke '#5a6068' -draw 'roundrectangle 108,28 380,68 5,5' \
  "${draw[@]}" \
  -stroke none -fill '#e8ecf2' -font "$bold" -pointsize 13 -draw "text 396,36 'QBX-460E'" \
  -fill '#9aa3ae' -font "$font" -pointsize 8 -draw "text 397,50 'ADSL MODEM'" \
  -fill '#6b7480' -draw "text 397,62 'ETHERNET / USB'" \
  "${out[@]}" front_panel.png

# The setup picture: a small screen with a line graph, the diagnostic
# dialog's look in miniature.
convert -size 37x22 xc:'#2b2f35' \
  -fill '#dfe4ea' -stroke '#8c95a0' -draw 'roundrectangle 1,1 35,20 3,3' \
  -fill '#0e2233' -stroke '#44576a' -draw 'rectangle 4,4 32,17' \
  -fill none -stroke '#39ff6a' -strokewidth 1 \
  -draw 'polyline 5,14 9,12 12,13 15,8 18,10 21,6 24,9 27,7 31,11' \
  "${out[@]}" setup.png

# The program icon: the modem seen from the front, its lights lit.
convert -size 32x32 xc:none \
  -fill '#3a3f46' -stroke '#9aa3ae' -draw 'roundrectangle 1,9 30,23 3,3' \
  -stroke none -fill '#00ff00' -draw 'rectangle 5,15 7,17' -draw 'rectangle 11,15 13,17' \
  -draw 'rectangle 17,15 19,17' -fill '#ffff00' -draw 'rectangle 23,15 25,17' \
  -fill '#6b7480' -draw 'rectangle 6,24 9,26' -draw 'rectangle 22,24 25,26' \
  "${out[@]}" program_icon.png

# Tray images: the modem with a green light when it answers, greyed with a
# red cross when it does not.
convert -size 16x16 xc:none \
  -fill '#3a3f46' -stroke '#c9ced6' -draw 'roundrectangle 0,4 15,12 2,2' \
  -stroke none -fill '#00ff00' -draw 'rectangle 3,7 5,9' -draw 'rectangle 7,7 9,9' \
  -fill '#ffff00' -draw 'rectangle 11,7 12,9' \
  "${out[@]}" tray_online.png

convert -size 16x16 xc:none \
  -fill '#5d6168' -stroke '#8f949b' -draw 'roundrectangle 0,4 15,12 2,2' \
  -stroke none -fill '#202226' -draw 'rectangle 3,7 5,9' -draw 'rectangle 7,7 9,9' \
  -draw 'rectangle 11,7 12,9' \
  -stroke '#ff2a2a' -strokewidth 2 -draw 'line 4,2 12,14' -draw 'line 12,2 4,14' \
  "${out[@]}" tray_offline.png
