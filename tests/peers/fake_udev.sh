#!/bin/sh
# Stands in for udevadm inside a test's namespace, where /sys/block, /dev and
# /run/udev/data are tmpfs folders of the test's own. A loop device there
# plays a USB drive under a drive's name (sdx): its /sys/block entry, device
# nodes and udev records are copied from the loop device, and "settle" brings
# them up to date after the drive's partitions changed, as udev would.
#   udevadm settle
#   udevadm attach <name> <loop> <serial>   a USB drive backed by /dev/<loop>
#   udevadm detach <name>                   the drive pulled out
#   udevadm fake <name> <major:minor> <partition major:minor> <serial>
#                         a drive with nothing behind it whose one ext4
#                         partition <name>1 has the second numbers (the
#                         root's, say, or those of a mount elsewhere)
set -eu
cfg=/run/orvane-test-drives
mkdir -p "$cfg" /run/udev/data

node() {  # name major:minor
  rm -f "/dev/$1"
  mknod "/dev/$1" b "${2%%:*}" "${2##*:}"
}

settle() {
  for f in "$cfg"/*; do
    [ -f "$f" ] || continue
    case "$f" in *.udev) continue ;; esac
    name=${f##*/}
    loop=$(cat "$f")
    real=/sys/devices/virtual/block/$loop
    fake=/sys/block/$name
    # GPT partitions the kernel did not add by itself.
    ls -d "$real/${loop}p"* >/dev/null 2>&1 || partx -a "/dev/$name" >/dev/null 2>&1 || true
    for old in "$fake/$name"*; do [ -d "$old" ] && rm -rf "$old"; done
    for p in "$real/${loop}p"*; do
      [ -d "$p" ] || continue
      part=$name${p##*p}
      mkdir -p "$fake/$part"
      for a in dev size partition; do cat "$p/$a" > "$fake/$part/$a"; done
      dev=$(cat "$p/dev")
      node "$part" "$dev"
      { cat "$cfg/$name.udev"; blkid -o udev -p "/dev/$part" 2>/dev/null | sed 's/^/E:/'; } > "/run/udev/data/b$dev"
    done
  done
}

case "${1:-}" in
  settle) settle ;;
  attach)
    name=$2 loop=$3 serial=$4
    real=/sys/devices/virtual/block/$loop
    fake=/sys/block/$name
    rm -rf "$fake"
    mkdir -p "$fake/queue" "$fake/device/scsi_disk/0:0:0:0"
    for a in dev size diskseq removable; do cat "$real/$a" > "$fake/$a"; done
    cat "$real/queue/discard_max_bytes" > "$fake/queue/discard_max_bytes"
    # A USB bridge that could pass TRIM on: the probe decides.
    echo full > "$fake/device/scsi_disk/0:0:0:0/provisioning_mode"
    dev=$(cat "$real/dev")
    node "$name" "$dev"
    printf 'E:ID_BUS=usb\nE:ID_ATA=1\nE:ID_MODEL=Loop_Disk\nE:ID_SERIAL_SHORT=%s\n' "$serial" > "$cfg/$name.udev"
    cp "$cfg/$name.udev" "/run/udev/data/b$dev"
    echo "$loop" > "$cfg/$name"
    settle
    ;;
  detach)
    name=$2
    rm -rf "/sys/block/$name" "$cfg/$name" "$cfg/$name.udev"
    rm -f "/dev/$name" "/dev/$name"[0-9]*
    ;;
  fake)
    name=$2 drive=$3 dev=$4 serial=$5
    fake=/sys/block/$name
    rm -rf "$fake"
    mkdir -p "$fake/${name}1"
    echo "$drive" > "$fake/dev"
    echo 2048 > "$fake/size"
    echo "$dev" > "$fake/${name}1/dev"
    echo 2000 > "$fake/${name}1/size"
    echo 1 > "$fake/${name}1/partition"
    printf 'E:ID_BUS=usb\nE:ID_SERIAL_SHORT=%s\n' "$serial" > "/run/udev/data/b$drive"
    printf 'E:ID_BUS=usb\nE:ID_SERIAL_SHORT=%s\nE:ID_FS_TYPE=ext4\n' "$serial" > "/run/udev/data/b$dev"
    ;;
esac
