# The KDE desktop of tools/with-desktop.sh: KWin (Plasma 5.27) on Wayland, virtual (one 1280x800
# output, software rendering), with XWayland; Debian's xdg-desktop-portal with KDE's backend
# only, which the private session bus starts on demand. Debian's kwin_wayland carries the file
# capability cap_sys_resource, which a container's bounding set may lack (exec then fails with
# "Operation not permitted"): a plain copy of it, which has none, runs instead. The screen locker
# is off (after a few idle minutes it would lock, and its greeter needs Plasma's QML modules).
# KWIN_WAYLAND_NO_PERMISSION_CHECKS lets test clients use KWin's own protocols. Input reaches
# windows through the RemoteDesktop portal, which KDE grants without a dialog. The keyboard layouts
# are Plasma's own setting (kxkbrc, "us" to begin with) in KWin's configuration folder, exported as
# MURMLY_KDE_CONFIG_HOME: a test may write other layouts there and have KWin read them again (the
# session bus signal org.kde.keyboard.reloadConfig at /Layouts), as Plasma's settings do.
# Klipper, Plasma's clipboard, runs as in every Plasma session: it reads each new clipboard (twice)
# and owns org.kde.klipper on the session bus.
# Nothing opens a URL here: KDE's portal opens System Settings' shortcuts page at a program's first
# BindShortcuts, which on this desktop (no System Settings) would go to whatever web browser the
# machine has; its window would take the focus from the tests' windows. The desktop's URL opener
# (xdg-open, and $BROWSER, first in its services' and clients' PATH) writes the URL down instead,
# in $MURMLY_DESKTOP_DIR/opened-urls.
kde_pid=""
klipper_pid=""

desktop_start() {
  local folder="$MURMLY_DESKTOP_DIR/kde"
  mkdir -m 700 -p "$folder/home/.config" "$folder/portals"
  printf '[Daemon]\nAutolock=false\nLockOnResume=false\n' >"$folder/home/.config/kscreenlockerrc"
  printf '[Layout]\nLayoutList=us\nUse=true\n' >"$folder/home/.config/kxkbrc"
  export MURMLY_KDE_CONFIG_HOME="$folder/home/.config"
  mkdir -m 700 -p "$folder/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/opened-urls"\n' "$MURMLY_DESKTOP_DIR" >"$folder/bin/xdg-open"
  chmod 755 "$folder/bin/xdg-open"
  export PATH="$folder/bin:$PATH"
  export BROWSER="$folder/bin/xdg-open"
  # KWin's XWayland wants the X sockets' folder, which only an X server makes: a machine that ran
  # none yet has none.
  if [[ ! -d /tmp/.X11-unix ]]; then mkdir -m 1777 /tmp/.X11-unix || return 1; fi
  # One made by an X server of another account (an older Sway desktop's XWayland) is refused by
  # KWin's: under root it is made shared again, as X servers make it.
  if ((EUID == 0)) && [[ "$(stat -c %u /tmp/.X11-unix)" != 0 ]]; then
    log "the X sockets' folder /tmp/.X11-unix belonged to another account: made root's and shared"
    chown root:root /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix || return 1
  fi
  local kwin="$folder/kwin_wayland"
  cp /usr/bin/kwin_wayland "$kwin" || return 1
  export XDG_CURRENT_DESKTOP=KDE
  export KDE_FULL_SESSION=true
  export KDE_SESSION_VERSION=5
  export XDG_SESSION_TYPE=wayland
  # The portal sees only KDE's backend: another desktop's installed beside it would answer for a
  # desktop that is not there.
  ln -sf /usr/share/xdg-desktop-portal/portals/kde.portal "$folder/portals/"
  export XDG_DESKTOP_PORTAL_DIR="$folder/portals"
  local service
  for service in org.freedesktop.portal.Desktop org.freedesktop.impl.portal.desktop.kde \
    org.freedesktop.impl.portal.PermissionStore; do
    if [[ -e "/usr/share/dbus-1/services/$service.service" ]]; then
      ln -sf "/usr/share/dbus-1/services/$service.service" "$MURMLY_DESKTOP_DIR/dbus-services/"
    fi
  done
  # KWin starts the program given after its options once XWayland takes clients, with DISPLAY and
  # WAYLAND_DISPLAY set: it writes them down.
  HOME="$folder/home" XDG_CONFIG_HOME="$folder/home/.config" KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 \
    KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 QT_QPA_PLATFORM= \
    "$kwin" --virtual --xwayland --width 1280 --height 800 --socket wayland-murmly \
    "sh -c 'printf \"%s\\n%s\\n\" \"\$WAYLAND_DISPLAY\" \"\$DISPLAY\" >$folder/environment.new && mv $folder/environment.new $folder/environment; exec sleep infinity'" \
    >"$MURMLY_DESKTOP_DIR/kwin.log" 2>&1 &
  kde_pid=$!
  if ! wait_until 90 test -s "$folder/environment"; then
    log "KWin did not start:"
    tail -40 "$MURMLY_DESKTOP_DIR/kwin.log" >&2
    return 1
  fi
  local lines
  mapfile -t lines <"$folder/environment"
  export WAYLAND_DISPLAY="${lines[0]}"
  export DISPLAY="${lines[1]}"
  unset XAUTHORITY
  dbus-update-activation-environment DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP KDE_FULL_SESSION \
    KDE_SESSION_VERSION XDG_SESSION_TYPE XDG_RUNTIME_DIR XDG_DESKTOP_PORTAL_DIR PATH BROWSER
  HOME="$folder/home" XDG_CONFIG_HOME="$folder/home/.config" QT_QPA_PLATFORM=wayland \
    klipper >"$MURMLY_DESKTOP_DIR/klipper.log" 2>&1 &
  klipper_pid=$!
  if ! wait_until 30 dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetNameOwner string:org.kde.klipper; then
    log "Klipper did not start:"
    tail -40 "$MURMLY_DESKTOP_DIR/klipper.log" >&2
    return 1
  fi
}

desktop_stop() {
  stop_process "$klipper_pid"
  stop_process "$kde_pid"
}
