#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# spdx.sh [--check]: the licence line "SPDX-License-Identifier: GPL-3.0-or-later" in every
# tracked source file, in the file's comment syntax: its first line, or after a #! line or
# an XML declaration. A file that names an SPDX identifier in its first five lines already
# (another licence, such as the metadata's FSFAP, too) is left as it is, so a second run
# changes nothing.
#   (no option)  adds the line where it is missing and names each file it changed
#   --check      changes nothing; names each file without one and fails if there is any
# Documentation, the licence, debian/'s own files, pictures and test data are no source.
set -euo pipefail
check=false
case ${1-} in
  --check) check=true ;;
  '') ;;
  *) echo "usage: scripts/spdx.sh [--check]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
id="SPDX-License-Identifier: GPL-3.0-or-later"

# The comment form of the line for a file, "" for a file that is no source.
line_for() {
  case $1 in
    *.cpp|*.h|*.c|*.h.in|*.js) echo "// $id" ;;
    *.css) echo "/* $id */" ;;
    *.sh|*.py|*.bash|*.cmake|*/CMakeLists.txt|CMakeLists.txt|Makefile|debian/rules|*.desktop) echo "# $id" ;;
    *.xml|*.xml.in|*.svg|*.html) echo "<!-- $id -->" ;;
    *.1) echo ".\\\" $id" ;;
    *) echo "" ;;
  esac
}

missing=0
while IFS= read -r -d '' f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  line=$(line_for "$f")
  [ -n "$line" ] || continue
  head -n 5 "$f" | grep -q 'SPDX-License-Identifier:' && continue
  missing=$((missing + 1))
  if $check; then
    echo "$f"
    continue
  fi
  first=$(head -n 1 "$f")
  tmp=$(mktemp "$f.spdx.XXXXXX")
  if [[ $first == '#!'* || $first == '<?xml'* || $first == '<!DOCTYPE'* ]]; then
    { printf '%s\n%s\n' "$first" "$line"; tail -n +2 "$f"; } >"$tmp"
  else
    { printf '%s\n' "$line"; cat "$f"; } >"$tmp"
  fi
  chmod --reference="$f" "$tmp"
  mv "$tmp" "$f"
  echo "added: $f"
done < <(git ls-files -z)
if $check && [ $missing -gt 0 ]; then
  echo "spdx.sh: $missing source files without an SPDX-License-Identifier line (scripts/spdx.sh adds them)" >&2
  exit 1
fi
exit 0
