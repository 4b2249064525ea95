#!/bin/sh
# The appliance's mount unit (orvane-nvr-mount@<partition>.service) inside a
# test's namespace, run by the stub systemctl as its on-start and on-stop:
# started, it mounts the partition below /media/ by its label and records the
# mount point in /run/orvane-nvr-mount/<partition>; stopped, it lets go.
set -eu
unit=${1:-}
case "$unit" in orvane-nvr-mount@*.service) ;; *) exit 0 ;; esac
part=${unit#orvane-nvr-mount@}
part=${part%.service}
state=/run/orvane-nvr-mount/$part
case "${0##*/}" in
  on-start)
    label=$(blkid -p -s LABEL -o value "/dev/$part" || true)
    dir=/media/${label:-$part}
    mkdir -p "$dir"
    mount -o noatime,nosuid,nodev,noexec "/dev/$part" "$dir"
    mkdir -p "$dir/orvane-nvr" /run/orvane-nvr-mount
    echo "$dir" > "$state"
    ;;
  on-stop)
    [ -f "$state" ] || exit 0
    dir=$(cat "$state")
    ! mountpoint -q "$dir" || umount "$dir"
    rmdir "$dir" 2>/dev/null || true
    rm -f "$state"
    ;;
esac
