#!/bin/sh
# check_layers.sh [SRC_DIR]: fails on any include that runs against the folder
# order of src/stream and src/cloud (each README's indented "folder: below..."
# block) or from a lower subsystem into a higher one. Every library exports
# src/ as its include folder, so an upward include of a header-only type
# would otherwise build and link without a word.
set -eu
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
status=0

# check_subsystem NAME: reads src/NAME/README.md's order and every include of
# "NAME/<folder>/..." in src/NAME.
check_subsystem() {
  sub=$1
  readme=$src/$sub/README.md
  [ -f "$readme" ] || { echo "layering: $readme is missing"; return 1; }
  find "$src/$sub" -name '*.h' -o -name '*.cpp' | sort | while read -r file; do
    grep -Hn "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$sub/" "$file" || true
  done | awk -v subsys="$sub" -v src="$src" -v readme="$readme" '
    BEGIN {
      while ((getline line < readme) > 0) {
        if (line !~ /^    [a-z_]+:( [a-z_]+)*[[:space:]]*$/) continue
        sub(/^    /, "", line)
        n = split(line, w, /[: ]+/)
        folder = w[1]; known[folder] = 1; nknown++
        for (i = 2; i <= n; i++) if (w[i] != "") direct[folder, w[i]] = 1
      }
      # Transitive closure: a folder may include what its folders may.
      changed = 1
      while (changed) {
        changed = 0
        for (key in direct) {
          split(key, ab, SUBSEP)
          for (f in known)
            if ((ab[2], f) in direct && !((ab[1], f) in direct)) { direct[ab[1], f] = 1; changed = 1 }
        }
      }
      if (nknown == 0) { print "layering: no folder order in " readme; bad = 1 }
    }
    {
      # file:line:#include "sub/folder/name.h"
      split($0, parts, ":")
      file = parts[1]; lineno = parts[2]
      rel = substr(file, length(src) + 2)
      split(rel, p, "/")
      from = p[2]
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
      split(target, t, "/")
      to = t[2]
      if (!(from in known)) { printf "%s:%s: %s is in no folder of %s\n", rel, lineno, rel, readme; bad = 1; next }
      if (!(to in known) || index(target, subsys "/" to "/") != 1) { printf "%s:%s: includes %s, in no folder of %s\n", rel, lineno, target, readme; bad = 1; next }
      if (from != to && !((from, to) in direct)) { printf "%s:%s: %s/ includes %s, which is not below it\n", rel, lineno, from, target; bad = 1 }
    }
    END { exit bad }'
}

# forbid LOWER HIGHER...: no file under src/LOWER includes from src/HIGHER.
forbid() {
  lower=$1; shift
  for higher in "$@"; do
    if grep -rn --include='*.h' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$higher/" "$src/$lower"; then
      echo "layering: src/$lower includes from src/$higher, which is above it"
      status=1
    fi
  done
}

check_subsystem stream || status=1
check_subsystem cloud || status=1
forbid base stream cloud platform
forbid stream cloud platform
forbid platform cloud stream
[ "$status" = 0 ] && echo "layering: every include runs downward"
exit "$status"
