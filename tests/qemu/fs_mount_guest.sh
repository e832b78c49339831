#!/bin/busybox sh
# Guest side of the file-system mount test: mounts the image in /dev/sr0 the
# three ways a Linux user meets it and prints, for every file, the mount kind,
# its path, checksum and modification time as "@@fs|kind|path|md5|mtime".
mkdir -p /mnt
for kind in plain nojoliet utf8; do
  case "$kind" in
    plain) opts=ro ;;
    nojoliet) opts=ro,nojoliet ;;
    utf8) opts=ro,iocharset=utf8 ;;
  esac
  if ! mount -t iso9660 -o "$opts" /dev/sr0 /mnt; then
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
