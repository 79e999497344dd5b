# Shell helpers of the desktop tests that watch the XEmbed tray (trayer).
# Sourced, not run.

# Starts trayer at the top right; its pid lands in $tray.
start_tray() {
  trayer --edge top --align right --widthtype request --height 24 2>/dev/null &
  tray=$!
}

# True once the application's icon sits in trayer's panel.
tray_icon_shown() {
  local panel
  panel=$(xwininfo -root -tree 2>/dev/null | awk '/\("panel" "trayer"\)/ { print $1; exit }')
  [[ -n "$panel" ]] && xwininfo -tree -id "$panel" 2>/dev/null | grep -q '("FenwardenApp" "KAVRI")'
}
