# The GNOME desktop of tools/with-desktop.sh: GNOME Shell (mutter) headless on Wayland, one
# 1280x800 virtual monitor, with XWayland; Debian's xdg-desktop-portal with GNOME's backend, which
# the private session bus starts on demand. The shell asks logind on the system bus and stops
# without one, so a private system bus (allowing everything; logind stays absent, which is
# harmless) runs beside it. It runs as the caller (as root it only shows a "privileged user"
# banner), with a home of its own. It opens in its overview. Keys and the pointer go through the
# shell's org.gnome.Mutter.RemoteDesktop, whose sessions end with their caller's bus connection
# (tests/support/MutterRemoteInput.hpp); the portal's consent dialog is the "Remote desktop"
# dialog of xdg-desktop-portal-gnome. Notifications are served as on a GNOME desktop, by the
# shell's own notification service (a gjs program the bus starts on demand), and settings by
# dconf, so that the shell's custom shortcuts work; both keep their files in the desktop's home,
# as does every service the bus starts.
gnome_pid=""
gnome_system_bus_pid=""
gnome_media_keys_pid=""

desktop_start() {
  local folder="$MURMLY_DESKTOP_DIR/gnome"
  mkdir -m 700 -p "$folder/home"
  cat >"$folder/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$folder/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$folder/system-bus.conf" --nofork --nopidfile >"$MURMLY_DESKTOP_DIR/system-bus.log" 2>&1 &
  gnome_system_bus_pid=$!
  if ! wait_until 30 test -S "$folder/system-bus"; then
    log "the private system bus did not start"
    return 1
  fi
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$folder/system-bus"
  export XDG_CURRENT_DESKTOP=GNOME
  export XDG_SESSION_TYPE=wayland
  export WAYLAND_DISPLAY=wayland-murmly
  # The portal and its GNOME backend start on demand, in the environment of this session. The
  # portal sees only GNOME's backends: another desktop's installed beside them (KDE's offers
  # GlobalShortcuts) would answer for a desktop that is not there.
  mkdir -p "$folder/portals"
  local backend
  for backend in gnome gtk gnome-shell gnome-keyring; do
    if [[ -e "/usr/share/xdg-desktop-portal/portals/$backend.portal" ]]; then
      ln -sf "/usr/share/xdg-desktop-portal/portals/$backend.portal" "$folder/portals/"
    fi
  done
  export XDG_DESKTOP_PORTAL_DIR="$folder/portals"
  local service
  for service in org.freedesktop.portal.Desktop org.freedesktop.impl.portal.desktop.gnome \
    org.freedesktop.impl.portal.desktop.gtk org.freedesktop.impl.portal.PermissionStore \
    org.gnome.Shell.Notifications ca.desrt.dconf; do
    if [[ -e "/usr/share/dbus-1/services/$service.service" ]]; then
      ln -sf "/usr/share/dbus-1/services/$service.service" "$MURMLY_DESKTOP_DIR/dbus-services/"
    fi
  done
  HOME="$folder/home" XDG_CONFIG_HOME="$folder/home/.config" XDG_DATA_HOME="$folder/home/.local/share" \
    XDG_CACHE_HOME="$folder/home/.cache" \
    gnome-shell --headless --wayland --wayland-display="$WAYLAND_DISPLAY" --virtual-monitor 1280x800 \
    >"$MURMLY_DESKTOP_DIR/gnome-shell.log" 2>&1 &
  gnome_pid=$!
  if ! wait_until 90 grep -q "Using public X11 display" "$MURMLY_DESKTOP_DIR/gnome-shell.log" ||
    ! wait_until 30 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"; then
    log "GNOME Shell did not start:"
    tail -40 "$MURMLY_DESKTOP_DIR/gnome-shell.log" >&2
    return 1
  fi
  DISPLAY="$(sed -nE 's/.*Using public X11 display (:[0-9]+).*/\1/p' "$MURMLY_DESKTOP_DIR/gnome-shell.log" | head -1)"
  export DISPLAY
  local authority
  authority="$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -1)"
  if [[ -n "$authority" ]]; then export XAUTHORITY="$authority"; fi
  dbus-update-activation-environment DISPLAY XAUTHORITY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    XDG_RUNTIME_DIR DBUS_SYSTEM_BUS_ADDRESS XDG_DESKTOP_PORTAL_DIR HOME="$folder/home" \
    XDG_CONFIG_HOME="$folder/home/.config" XDG_DATA_HOME="$folder/home/.local/share" XDG_CACHE_HOME="$folder/home/.cache"
  if ! wait_until 60 gdbus introspect --session --dest org.gnome.Mutter.RemoteDesktop \
    --object-path /org/gnome/Mutter/RemoteDesktop; then
    log "GNOME Shell offers no remote-desktop input:"
    tail -40 "$MURMLY_DESKTOP_DIR/gnome-shell.log" >&2
    return 1
  fi
  # The custom shortcuts of GNOME's keyboard settings (a command such as "murmly --toggle" bound
  # to keys) are run by the settings daemon's media-keys part.
  if [[ -x /usr/libexec/gsd-media-keys ]]; then
    HOME="$folder/home" XDG_CONFIG_HOME="$folder/home/.config" XDG_DATA_HOME="$folder/home/.local/share" \
      XDG_CACHE_HOME="$folder/home/.cache" /usr/libexec/gsd-media-keys >"$MURMLY_DESKTOP_DIR/gsd-media-keys.log" 2>&1 &
    gnome_media_keys_pid=$!
  fi
}

desktop_stop() {
  stop_process "$gnome_media_keys_pid"
  stop_process "$gnome_pid"
  stop_process "$gnome_system_bus_pid"
}
