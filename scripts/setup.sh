#!/usr/bin/env bash
# Makes sure the Debian packages of scripts/packages.txt that a purpose needs are
# installed: scripts/setup.sh [build|run|test]. 'run' takes what building the default
# preset needs; 'build' also the sanitizer presets' compiler; 'test' (the default)
# takes everything, the tools the external tests run too.
# As root it installs what is missing, waiting (bounded) for another package manager
# to finish first; otherwise it names what is missing and fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
purpose="${1:-test}"
case "$purpose" in
  run) wanted=(build) ;;
  build) wanted=(build sanitize) ;;
  test) wanted=(build sanitize test) ;;
  *)
    echo "usage: scripts/setup.sh [build|run|test]" >&2
    exit 2
    ;;
esac

missing=()
while read -r pkg uses; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  needed=0
  for use in $uses; do
    for w in "${wanted[@]}"; do [[ "$use" == "$w" ]] && needed=1; done
  done
  ((needed)) || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done <"$here/packages.txt"
if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: install them (sudo apt-get install ${missing[*]}) or run this script as root" >&2
  exit 1
fi

# The locks apt and dpkg hold while they work; SETUP_LOCK_FILES replaces the list.
read -r -a locks <<<"${SETUP_LOCK_FILES:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"
wait_limit="${SETUP_LOCK_WAIT:-600}"  # seconds

# The process holding one of the locks, from the kernel's table of file locks (by inode).
lock_holder() {
  local file inode
  for file in "${locks[@]}"; do
    [[ -e "$file" ]] || continue
    inode=$(stat -c %i "$file")
    awk -v inode="$inode" '$2 != "->" && $6 ~ (":" inode "$") { print $5; found = 1; exit } END { exit !found }' \
      /proc/locks && return 0
  done
  return 1
}

# Another package manager at work (an unattended upgrade, another install): wait for it.
wait_for_package_manager() {
  local holder waited=0
  while holder=$(lock_holder); do
    if ((waited == 0)); then
      echo "setup: another package manager is at work (process $holder: $(cat "/proc/$holder/comm" 2>/dev/null || echo gone));" \
        "waiting up to ${wait_limit}s for it to finish" >&2
    fi
    if ((waited >= wait_limit)); then
      echo "setup: process $holder still holds the package manager's lock after ${wait_limit}s; run this again once it is done" >&2
      exit 1
    fi
    sleep 2
    waited=$((waited + 2))
  done
  if ((waited > 0)); then echo "setup: the other package manager is done" >&2; fi
}

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
wait_for_package_manager
# apt itself waits a while too, should another one start in between.
apt_get=(apt-get -qq -o DPkg::Lock::Timeout=120)
if ! "${apt_get[@]}" update || ! "${apt_get[@]}" install -y --no-install-recommends "${missing[@]}"; then
  echo "setup: apt-get could not install ${missing[*]} (see its messages above)" >&2
  exit 1
fi
