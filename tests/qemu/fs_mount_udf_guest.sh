#!/bin/busybox sh
# Guest side of the UDF bridge mount test: mounts the image in /dev/sr0 as UDF
# with and without hidden entries shown, and as ISO 9660, and prints for every
# file "@@fs|kind|path|md5|mtime", then "@@fs|kind|DONE".
mkdir -p /mnt
for kind in udf_unhide udf iso; do
  case "$kind" in
    udf_unhide) type=udf; opts=ro,unhide ;;
    udf) type=udf; opts=ro ;;
    iso) type=iso9660; opts=ro,iocharset=utf8 ;;
  esac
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
