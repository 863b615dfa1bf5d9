# Sourced by the scripts that need a private X screen.
#
# start_xvfb WORK WIDTHxHEIGHT: starts Xvfb on the first free display, its log in WORK/xvfb.log,
# and sets XVFB_PID and XVFB_DISPLAY (":N"). Returns 1 when no display came within 10 s.
start_xvfb() {
  local work=$1 size=$2
  # Xvfb writes the display it took to the descriptor it is given, once it accepts clients.
  exec 5>"$work/display"
  Xvfb -displayfd 5 -screen 0 "${size}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  XVFB_PID=$!
  exec 5>&-
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  [ -s "$work/display" ] || return 1
  XVFB_DISPLAY=":$(head -n1 "$work/display")"
}
