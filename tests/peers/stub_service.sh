#!/bin/sh
# The recording service under the stub systemctl inside a test's namespace,
# run as its on-restart and on-show: restarted, it stops the running service
# (waiting until its data folder's lock is free) and starts
# /usr/bin/orvane-nvr serve in the folder named by $state/service-dir, with
# standard error appended to service.log there; shown, it reports the main
# process as systemctl show does.
set -eu
# Other units (the helper's socket, say) are not ours.
case " $* " in *" orvane-nvr.service "*) ;; *) exit 0 ;; esac
state=/run/orvane-test-systemctl
dir=$(cat "$state/service-dir")
pidfile=$state/service.pid
running() {
  [ -s "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  [ -r "/proc/$pid/stat" ] || return 1
  # A process that ended but was not reaped yet is not running.
  [ "$(sed 's/.*) //' "/proc/$pid/stat" | cut -c1)" != Z ]
}
case "${0##*/}" in
  on-restart)
    if running; then kill "$(cat "$pidfile")" || true; fi
    [ ! -d "$dir/data" ] || flock -w 60 "$dir/data" true
    cd "$dir"
    setsid /usr/bin/orvane-nvr serve </dev/null >>"$dir/service.log" 2>&1 &
    echo $! > "$pidfile"
    ;;
  on-show)
    if running; then
      echo ActiveState=active
      echo "MainPID=$(cat "$pidfile")"
    else
      echo ActiveState=failed
      echo MainPID=0
    fi
    ;;
esac
