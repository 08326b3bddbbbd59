#!/usr/bin/env bash
# Makes sure the Debian packages listed in scripts/packages.txt are installed:
# installs what is missing when run as root, and otherwise names it and fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
missing=()
while read -r pkg _; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < "$here/packages.txt"
if ((${#missing[@]} == 0)); then
  exit 0
fi
if [[ $(id -u) -eq 0 ]]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: install them (sudo apt-get install ${missing[*]}) or run this script as root" >&2
  exit 1
fi
