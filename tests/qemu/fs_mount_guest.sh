#!/bin/busybox sh
# Guest side of the mount tests: mounts the image in /dev/sr0 once for every
# argument "kind:type:options" (type and options as mount takes them) and
# prints, for every file, "@@fs|kind|path|md5|mtime", then "@@fs|kind|DONE";
# "@@fs|kind|MOUNT-FAILED" when the kernel refuses that mount.
mkdir -p /mnt
for wanted in "$@"; do
  kind=${wanted%%:*}
  rest=${wanted#*:}
  type=${rest%%:*}
  opts=${rest#*:}
  if ! mount -t "$type" -o "$opts" /dev/sr0 /mnt; then
    echo "@@fs|$kind|MOUNT-FAILED"
    continue
  fi
  find /mnt -type f | while read -r f; do
    sum=$(md5sum "$f" | cut -d' ' -f1)
    echo "@@fs|$kind|${f#/mnt/}|$sum|$(stat -c %Y "$f")"
  done
  echo "@@fs|$kind|DONE"
  umount /mnt
done
