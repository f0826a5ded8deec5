#!/bin/sh
# The map of folders in docs/development.md ("Layout") against the tree: every folder a row
# names is there, every folder at the top of the repository has a row, every stage is named in
# the stages' row, and every room of the simulated bus in its table.
#   usage: check_layout.sh SOURCE_DIR
set -eu
cd "$1"
doc=docs/development.md
# The first cell of a table row, where it is a folder: | `name/` | ...
folders() { sed -n "/^$1\$/,/^#/s/^| \`\\([^\`]*\\/\\)\` |.*/\\1/p" "$doc"; }
rows=$(folders '## Layout')
rooms=$(folders "### The simulated bus's rooms")
status=0
missing() {
    echo "$doc: $*"
    status=1
}
for row in $rows; do [ -d "$row" ] || missing "its map names $row, which the tree has not"; done
for room in $rooms; do [ -d "i2c_sim/$room" ] || missing "its rooms name $room, which i2c_sim has not"; done
# The tree's folders as git has them; without git, those of the folder, but the build's.
if git rev-parse --show-toplevel >/dev/null 2>&1; then
    top=$(git ls-files | sed -n 's|^\([^/]*\)/.*|\1/|p' | sort -u)
else
    top=$(find . -mindepth 1 -maxdepth 1 -type d ! -name build ! -name .git | sed 's|^\./\(.*\)|\1/|')
fi
for dir in $top; do
    echo "$rows" | grep -qxF "$dir" || missing "its map has no row for $dir"
done
stages=$(grep '^| `stages/` |' "$doc" || true)
for stage in stages/*/; do
    name=${stage#stages/}
    case $stages in *"\`$name\`"*) ;; *) missing "its stages' row does not name $name" ;; esac
done
for room in i2c_sim/*/; do
    echo "$rooms" | grep -qxF "${room#i2c_sim/}" || missing "its rooms have no row for ${room#i2c_sim/}"
done
exit "$status"
