#!/bin/sh
# Runs the commands of a document's console blocks, under one heading, on the simulated bus, as
# the page shows them: each "$ " line alone in a run of its own (simulated time, a bus fresh from
# power-on, nothing of the caller's environment), whose standard output must be the lines that
# follow it in the block, and whose status must be 0 with nothing on standard error.
#   run_console.sh I2C_SIM TOOLS_DIR DOCUMENT HEADING
set -eu
sim=$1 tools=$2 document=$3 heading=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each command to work/N.cmd, what it prints to work/N.out; the heading's section ends at the
# next heading of its level or above.
awk -v heading="$heading" -v work="$work" '
    function level(line) { match(line, /^#+ /); return RLENGTH - 1 }
    /^#+ / {
        if (inside && level($0) <= depth) inside = 0
        if (substr($0, level($0) + 2) == heading) { inside = 1; depth = level($0) }
        next
    }
    !inside { next }
    /^```console$/ { block = 1; next }
    /^```$/ { block = 0; next }
    block && /^\$ / { n++; print substr($0, 3) >(work "/" n ".cmd"); printf "" >(work "/" n ".out"); next }
    block && n { print >>(work "/" n ".out") }
' "$document"
count=$(find "$work" -name '*.cmd' | wc -l)
if [ "$count" -eq 0 ]; then
    echo "no console commands under \"$heading\" in $document" >&2
    exit 1
fi
failures=0
n=1
while [ "$n" -le "$count" ]; do
    command=$(cat "$work/$n.cmd")
    status=0
    (cd "$work" && env -i PATH="$tools:/usr/bin:/bin" "$sim" --virtual-time -- sh -c "$command" \
        >"$work/$n.got" 2>"$work/$n.err") || status=$?
    if [ "$status" -ne 0 ] || [ -s "$work/$n.err" ] || ! cmp -s "$work/$n.out" "$work/$n.got"; then
        echo "FAILED: $command (status $status)" >&2
        cat "$work/$n.err" >&2
        diff "$work/$n.out" "$work/$n.got" >&2 || true
        failures=$((failures + 1))
    fi
    n=$((n + 1))
done
echo "$count commands run, $failures failed"
[ "$failures" -eq 0 ]
