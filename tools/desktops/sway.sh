# The Sway desktop of tools/with-desktop.sh: Sway, headless (one 1280x800 output, software
# rendering), with XWayland started at once; no bar, so no tray; Sway's own rule for a window an
# application asks to activate (it is marked urgent, not focused), as a user's Sway has it. Sway
# refuses to run as root, so under root it runs as desktop_account in a runtime folder of its own;
# clients (of any account that can reach the socket) find it through the absolute WAYLAND_DISPLAY,
# and X clients through DISPLAY (XWayland takes the caller's clients). SWAYSOCK reaches its IPC
# (swaymsg).
# tools/wayland-keys (the test build's murmly_wayland_keys) presses keys through the
# virtual-keyboard protocol with a full "us" keymap.
sway_pid=""

desktop_start() {
  local account folder="$MURMLY_DESKTOP_DIR/sway" as_account
  account="$(desktop_account)" || return 1
  account_prefix as_account || return 1
  mkdir -m 700 -p "$folder/runtime" "$folder/home"
  cat >"$folder/config" <<CONFIG
xwayland force
output HEADLESS-1 resolution 1280x800 position 0 0
# XWayland takes clients of its own account only; the tests run as the caller (root under CI).
exec sh -c 'xhost +si:localuser:$(id -un) >/dev/null && printf "%s\n%s\n%s\n" "\$WAYLAND_DISPLAY" "\$DISPLAY" "\$SWAYSOCK" >"$folder/runtime/environment.new" && mv "$folder/runtime/environment.new" "$folder/runtime/environment"'
CONFIG
  if [[ -n "$account" ]]; then chown -R "$account:$account" "$folder"; fi
  # XWayland, run as that account on a machine that ran no X server yet, would make the X sockets'
  # folder its own (not shared): another desktop's X server of the caller's (KDE's) then refuses
  # it. It is made shared, as every X server expects.
  if [[ ! -d /tmp/.X11-unix ]]; then mkdir -m 1777 /tmp/.X11-unix || return 1; fi
  chmod 644 "$folder/config"
  # The environment of the compositor: nothing of the caller's display, bus or sound.
  # In a session of its own: a test that signals its own process group must not end the display.
  setsid "${as_account[@]}" env -i PATH="$PATH" HOME="$folder/home" XDG_RUNTIME_DIR="$folder/runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
    sway --config "$folder/config" >"$MURMLY_DESKTOP_DIR/sway.log" 2>&1 &
  sway_pid=$!
  desktop_owns "$sway_pid"
  if ! wait_until 60 test -s "$folder/runtime/environment"; then
    log "Sway did not start:"
    tail -40 "$MURMLY_DESKTOP_DIR/sway.log" >&2
    return 1
  fi
  local lines
  mapfile -t lines <"$folder/runtime/environment"
  export WAYLAND_DISPLAY="$folder/runtime/${lines[0]}"
  export DISPLAY="${lines[1]}"
  export SWAYSOCK="${lines[2]}"
  export XDG_SESSION_TYPE=wayland
  export XDG_CURRENT_DESKTOP=sway
  if ! wait_until 60 test -S "/tmp/.X11-unix/X${DISPLAY#:}"; then
    log "XWayland did not take clients:"
    tail -40 "$MURMLY_DESKTOP_DIR/sway.log" >&2
    return 1
  fi
}

desktop_stop() {
  if [[ -n "$sway_pid" ]] && kill -0 "$sway_pid" 2>/dev/null; then
    kill "$sway_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$sway_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$sway_pid" 2>/dev/null
  fi
}
