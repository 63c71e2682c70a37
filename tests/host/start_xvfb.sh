# Sourced by the display tests: starts a private Xvfb on a display number that Xvfb itself picks (so tests
# running side by side never race for one), and sets DISPLAY and xvfb_pid. Needs $tmp. -noreset: without it the
# server resets whenever its last client leaves (a test's short xprop/xwininfo calls), and a client that connects
# during the reset is refused.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # Up to a minute: on a machine short of processors and memory the server's start (its key map compiled by a
  # child process) has taken more than 15 s.
  for _ in $(seq 1200); do
    [ -s "$tmp/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$tmp/display" ] || { echo "xvfb: did not start"; cat "$tmp/xvfb.log"; return 1; }
  DISPLAY=":$(head -n1 "$tmp/display")"
  export DISPLAY
}
