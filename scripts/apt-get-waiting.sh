#!/usr/bin/env bash
# apt-get that waits for the package manager while another program (automatic updates,
# another installer) is using it, and says so, instead of failing at once with "Could not get
# lock". Run it as apt-get would be run (as root).
# Usage: scripts/apt-get-waiting.sh <apt-get arguments>
set -euo pipefail
wait_seconds=300

# The process holding one of dpkg's or apt's locks, from the kernel's table of locks (which
# any user may read); fails when none is held.
lock_holder() {
  local lock inode
  for lock in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock \
    /var/cache/apt/archives/lock; do
    inode=$(stat -c %i "$lock" 2>/dev/null) || continue
    awk -v inode="$inode" '$2 != "->" { split($6, id, ":"); if (id[3] == inode) { print $5; found = 1; exit } }
      END { exit !found }' /proc/locks && return 0
  done
  return 1
}

deadline=$((SECONDS + wait_seconds))
said=""
while pid=$(lock_holder) && ((SECONDS < deadline)); do
  if [ -z "$said" ]; then
    name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "another program")
    echo "Waiting for the package manager: $name (process $pid) is using it;" \
      "waiting up to $((wait_seconds / 60)) minutes..." >&2
    said=1
  fi
  sleep 2
done
# apt's own wait covers a lock taken between the check above and apt-get's start.
left=$((deadline - SECONDS))
exec apt-get -o DPkg::Lock::Timeout=$((left > 0 ? left : 0)) "$@"
