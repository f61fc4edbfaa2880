#!/usr/bin/env bash
# Runs a command inside a private test desktop and returns its exit code:
#   tools/with-desktop.sh [--desktop=NAME] <command...>
# Every desktop has a PulseAudio daemon whose default sink is a null sink and whose default
# source is that sink's monitor (audio played into the sink comes back as "microphone" input),
# and a session D-Bus with an unlocked gnome-keyring Secret Service that starts no other service of
# the machine's on demand. NAME chooses what draws the windows; each is the file
# tools/desktops/NAME.sh (see there):
#   x11 (the default)  an Xvfb display (1280x800x24, with XTEST)
#   sway               Sway, headless, with XWayland
# Everything lives under one temporary folder and is stopped and removed at exit, also when the
# command fails or the script is interrupted. Works as root (CI) and as a normal user, and never
# touches the caller's own display, sound server or keyring.
#
# A desktop file defines two functions, run inside the session bus after the keyring started:
#   desktop_start  starts the display server, waits until it takes clients and exports what
#                  clients need (DISPLAY, WAYLAND_DISPLAY, XDG_SESSION_TYPE, ...); non-zero fails
#                  the run. It may use log, wait_until, stop_process, desktop_owns, desktop_account
#                  and account_prefix below, and $MURMLY_DESKTOP_DIR (the private folder) and
#                  $MURMLY_DESKTOP_TOOLS (tools/).
#   desktop_stop   stops what desktop_start started (called at exit, also after a failed start).
# A desktop whose own services must start on demand on the private bus (its portals) links their
# .service files into $MURMLY_DESKTOP_DIR/dbus-services in desktop_start.
# Processes it leaves behind are ended with the whole run's process group anyway, and so is every
# other process of the run: each carries the run's private folder in its environment
# (MURMLY_DESKTOP_DIR), also one that left the run's process group and session (a program a
# portal opened, a daemon).
set -uo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
export MURMLY_DESKTOP_TOOLS="$(dirname "$self")"

log() { echo "with-desktop: $*" >&2; }

wait_until() { # wait_until <seconds> <command...>: polls the command until it succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.1
  done
}

# stop_process <pid>: ends a process the desktop started (TERM, then KILL after 5 s); nothing
# when it has ended already.
stop_process() {
  if [[ -z "${1:-}" ]] || ! kill -0 "$1" 2>/dev/null; then return 0; fi
  kill "$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
}

# The account a compositor that refuses to run as root runs as: nothing (the caller itself)
# unless the caller is root; as root, an unprivileged system account of the test desktops, made
# at first use. Its files are the folders a desktop hands to it (chown), nothing else.
desktop_account() {
  if [[ $(id -u) -ne 0 ]]; then return 0; fi
  local name=murmly-desktop
  if ! id -u "$name" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$name" >&2 || return 1
  fi
  echo "$name"
}

# desktop_owns <pid>: a display server started in a session of its own (so that a test that
# signals its process group cannot end it), ended at exit also when the second stage was killed.
desktop_owns() { echo "$1" >>"$MURMLY_DESKTOP_DIR/desktop.pids"; }

# account_prefix <array name>: sets the array to the words that run a command as desktop_account
# (setpriv, with the account's own groups only), or to nothing when the caller is not root, so
# that "${prefix[@]}" command & leaves the command's own process id in $!.
account_prefix() {
  local -n prefix="$1"
  local account
  account="$(desktop_account)" || return 1
  prefix=()
  if [[ -n "$account" ]]; then
    prefix=(setpriv --reuid="$account" --regid="$account" --init-groups --inh-caps=-all --)
  fi
}

# Second stage, run by dbus-run-session: start the keyring on the private bus, then the display
# and the command.
if [[ "${1:-}" == "--inside-session-bus" ]]; then
  desktop="$2"
  shift 2
  keyring_pid=""
  desktop_started=""
  stop_inside() {
    if [[ -n "$desktop_started" ]]; then desktop_stop; fi
    if [[ -n "$keyring_pid" ]]; then kill "$keyring_pid" 2>/dev/null; fi
  }
  trap stop_inside EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # An empty password line creates and unlocks a "login" collection that becomes the default.
  if keyring_env="$(printf '\n' | XDG_DATA_HOME="$MURMLY_DESKTOP_DIR/keyring-data" gnome-keyring-daemon --unlock --components=secrets 2>>"$MURMLY_DESKTOP_DIR/keyring.log")"; then
    while IFS= read -r line; do
      [[ "$line" == *=* ]] && export "${line?}"
    done <<<"$keyring_env"
    secret_service_pid() {
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        awk '/uint32/ {print $2}'
    }
    if wait_until 30 secret_service_pid; then
      keyring_pid="$(secret_service_pid)"
    else
      log "the Secret Service did not appear on the session bus; see $MURMLY_DESKTOP_DIR/keyring.log"
    fi
  else
    log "gnome-keyring-daemon failed to start; keyring tests will fail"
  fi
  # shellcheck source=/dev/null
  source "$MURMLY_DESKTOP_TOOLS/desktops/$desktop.sh"
  desktop_started=1
  if ! desktop_start; then
    log "the $desktop desktop did not start"
    exit 1
  fi
  "$@"
  exit $?
fi

desktop=x11
case "${1:-}" in
  --desktop=*) desktop="${1#--desktop=}"; shift ;;
esac
if [[ $# -eq 0 ]]; then
  echo "usage: $0 [--desktop=NAME] <command...>" >&2
  exit 2
fi
if [[ ! "$desktop" =~ ^[a-z0-9-]+$ || ! -f "$MURMLY_DESKTOP_TOOLS/desktops/$desktop.sh" ]]; then
  echo "with-desktop: no desktop named '$desktop' (see $MURMLY_DESKTOP_TOOLS/desktops/)" >&2
  exit 2
fi

workdir="$(mktemp -d "${TMPDIR:-/tmp}/murmly-desktop.XXXXXX")"
# Others may pass (not list): a compositor running as desktop_account reaches its own folder.
chmod 711 "$workdir"
export MURMLY_DESKTOP_DIR="$workdir"
pulse_pid=""
session_group=""

# The processes whose environment names this run's folder, whoever started them (the caller may
# read every environment of its own processes; root reads those of the desktop's account too).
marked_processes() {
  local environ pid entry
  for environ in /proc/[0-9]*/environ; do
    pid="${environ#/proc/}"
    pid="${pid%/environ}"
    if [[ "$pid" == "$$" || "$pid" == "$BASHPID" ]]; then continue; fi
    while IFS= read -r -d '' entry; do
      if [[ "$entry" == "MURMLY_DESKTOP_DIR=$workdir" ]]; then
        echo "$pid"
        break
      fi
    done 2>/dev/null <"$environ"
  done
}

any_alive() {
  local pid
  for pid; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}

# Ends what is left of the run: TERM, then KILL after 5 s; again while ending them starts others.
stop_marked_processes() {
  local round pids
  for round in 1 2 3; do
    mapfile -t pids < <(marked_processes)
    if ((${#pids[@]} == 0)); then return 0; fi
    if ((round == 1)); then log "ending ${#pids[@]} processes the desktop left: $(ps -o comm= -p "$(IFS=,; echo "${pids[*]}")" 2>/dev/null | sort -u | paste -sd' ')"; fi
    kill -TERM "${pids[@]}" 2>/dev/null
    for _ in $(seq 50); do
      any_alive "${pids[@]}" || break
      sleep 0.1
    done
    kill -KILL "${pids[@]}" 2>/dev/null
  done
}

cleanup() {
  local pid
  # The whole process group, also once its leader ended: a command's background process (a
  # clipboard server) or a compositor left by a failed start would outlive the run.
  if [[ -n "${session_group:-}" ]] && kill -0 -- "-$session_group" 2>/dev/null; then
    kill -TERM -- "-$session_group" 2>/dev/null
    for _ in $(seq 50); do kill -0 -- "-$session_group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$session_group" 2>/dev/null
  fi
  local owned=()
  if [[ -f "$workdir/desktop.pids" ]]; then mapfile -t owned <"$workdir/desktop.pids"; fi
  for pid in "${owned[@]}" "$pulse_pid"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null
    fi
  done
  # Not passed on to what this script runs from here on.
  export -n MURMLY_DESKTOP_DIR
  stop_marked_processes
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- sound server ----------------------------------------------------------------------------
export XDG_RUNTIME_DIR="$workdir/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$workdir/pulse-home"
cat >"$workdir/pulse.pa" <<PA
load-module module-native-protocol-unix socket=$workdir/pulse.socket auth-anonymous=1
load-module module-null-sink sink_name=murmly_null rate=48000 channels=2 sink_properties=device.description=MurmlyNull
set-default-sink murmly_null
set-default-source murmly_null.monitor
PA
cat >"$workdir/client.conf" <<PA
autospawn = no
PA
HOME="$workdir/pulse-home" XDG_CONFIG_HOME="$workdir/pulse-home/.config" DBUS_SESSION_BUS_ADDRESS="disabled:" \
  pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n -F "$workdir/pulse.pa" --disallow-exit \
  --use-pid-file=no --realtime=no --high-priority=no --log-target=stderr >"$workdir/pulse.log" 2>&1 &
pulse_pid=$!
export PULSE_SERVER="unix:$workdir/pulse.socket"
export PULSE_CLIENTCONFIG="$workdir/client.conf"
if ! wait_until 60 pactl info; then
  log "PulseAudio did not start:"
  cat "$workdir/pulse.log" >&2
  exit 1
fi

# --- session bus and keyring, then the display and the command -------------------------------
# The keyring keeps its files in the private folder, not in the caller's home.
mkdir -m 700 -p "$workdir/keyring-data"
# The private bus starts on demand only the services of this desktop (the keyring's), never
# whatever the machine has installed: a desktop portal started by the first portal call would
# take the name that the tests' fake portal must own, and answer for a desktop that is not there.
mkdir -m 700 -p "$workdir/dbus-services"
for service in /usr/share/dbus-1/services/org.freedesktop.secrets.service \
  /usr/share/dbus-1/services/org.gnome.keyring.*.service; do
  if [[ -e "$service" ]]; then ln -s "$service" "$workdir/dbus-services/"; fi
done
cat >"$workdir/session-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$workdir</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$workdir/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_connections_per_user">100000</limit>
</busconfig>
EOF
# In its own process group, so that an interrupted run can stop the command and everything it
# started; waited for in the background, so that INT and TERM are handled at once.
# setsid leads the new group itself (a background child of this script leads none), so the
# group's id is its process id.
setsid --wait dbus-run-session --config-file="$workdir/session-bus.conf" -- bash "$self" --inside-session-bus "$desktop" "$@" <&0 &
session_group=$!
wait "$session_group"
exit $?
