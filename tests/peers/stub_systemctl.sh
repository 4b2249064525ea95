#!/bin/sh
# Stands in for systemctl inside a test's private mount namespace, so that the
# system helper's restarts, reboots and mount units reach nothing real.
# Every call is appended to $state/calls. The test steers it through files:
#   $state/flapping        "show" reports a new MainPID each time (a crash loop)
#   $state/inactive        "show" reports the unit inactive
#   $state/unit-<unit>     "cat" finds that unit installed (none is, otherwise)
#   $state/on-<verb>       run with the call's arguments in place of the default
#                          (a mount unit's start, say); its exit status is ours
state=/run/orvane-test-systemctl
mkdir -p "$state"
echo "$*" >> "$state/calls"
verb=$1
if [ -x "$state/on-$verb" ]; then
  shift
  exec "$state/on-$verb" "$@"
fi
case "$verb" in
  show)
    n=$(cat "$state/shows" 2>/dev/null || echo 0)
    n=$((n + 1))
    echo "$n" > "$state/shows"
    pid=4242
    [ -e "$state/flapping" ] && pid=$((4242 + n))
    if [ -e "$state/inactive" ]; then echo "ActiveState=inactive"; echo "MainPID=0"
    else echo "ActiveState=active"; echo "MainPID=$pid"; fi
    ;;
  is-active) exit 3 ;;
  cat) [ -e "$state/unit-$2" ] || exit 1 ;;
esac
exit 0
