# The plain X11 desktop of tools/with-desktop.sh: an Xvfb display, 1280x800x24, with XTEST.
xvfb_pid=""

desktop_start() {
  # -displayfd makes the server pick a free display number and report it once it accepts clients.
  mkfifo "$MURMLY_DESKTOP_DIR/displayfd"
  local display_fd display_number=""
  exec {display_fd}<>"$MURMLY_DESKTOP_DIR/displayfd"
  # In a session of its own: a test that signals its own process group must not end the display.
  setsid Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp +extension XTEST \
    -noreset >"$MURMLY_DESKTOP_DIR/xvfb.log" 2>&1 &
  xvfb_pid=$!
  desktop_owns "$xvfb_pid"
  for _ in $(seq 600); do  # up to 60 s: a loaded machine can be slow
    if read -r -t 0.1 -u "$display_fd" display_number 2>/dev/null && [[ -n "$display_number" ]]; then break; fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
  done
  exec {display_fd}<&-
  if [[ -z "$display_number" ]]; then
    log "Xvfb did not start:"
    cat "$MURMLY_DESKTOP_DIR/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$display_number"
  unset WAYLAND_DISPLAY
  export XDG_SESSION_TYPE=x11
}

desktop_stop() {
  if [[ -n "$xvfb_pid" ]] && kill -0 "$xvfb_pid" 2>/dev/null; then
    kill "$xvfb_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$xvfb_pid" 2>/dev/null
  fi
}
