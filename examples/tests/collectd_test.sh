#!/bin/bash
# The collectd recipe end to end: the real collectd reads the daemon's file (curl_json), its age
# (filecount) and an HTU21D reading (exec), on the simulated bus, and its csv plugin writes them.
# Usage: collectd_test.sh CONFIG_TEMPLATE SCRIPT COLLECTD I2C_SIM LIBI2C_SIM HTU21D
set -euo pipefail
template=$1 collectd=$3
umask 022
work=$(mktemp -d)
collectd_pid=
cleanup() {
    if [ -n "$collectd_pid" ]; then
        kill "$collectd_pid" 2>/dev/null || true
        wait "$collectd_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
cd "$work"
# exec never runs a program as root: what it runs must be another user's to read and run.
chmod 0755 "$work"
mkdir bin data csv
cp "$2" "$4" "$5" "$6" bin/
if [ "$(id -u)" -eq 0 ]; then user=nobody:nogroup; else user=$(id -un); fi
printf 'exchange humidity 41.2\nexchange temperature 23.5\n' >htu21d-good
printf 'exchange humidity 8.5\nexchange temperature -5.25\n' >htu21d-cold
printf 'node missing\n' >htu21d-missing
failures=0
fail() {
    echo "FAILED $*" >&2
    failures=$((failures + 1))
}

# The exec script alone: two PUTVAL lines, or nothing but htu21d's status.
run_script() {
    COLLECTD_HOSTNAME=test COLLECTD_INTERVAL=1.000 \
        bin/htu21d-collectd bin/i2c-sim --virtual-time "$1" -- bin/htu21d >out 2>err
}
# scenario, temperature, humidity
while read -r scenario temperature humidity; do
    status=0
    run_script "$scenario" </dev/null || status=$?
    printf 'PUTVAL "test/htu21d/temperature" interval=1.000 N:%s\n' "$temperature" >expected
    printf 'PUTVAL "test/htu21d/humidity" interval=1.000 N:%s\n' "$humidity" >>expected
    if [ "$status" -ne 0 ] || ! cmp -s expected out; then
        fail "script, $scenario: status $status, $(cat out err)"
    fi
done <<'EOF'
htu21d-good 23.50 41.20
htu21d-cold -5.25 8.50
EOF
status=0
run_script htu21d-missing || status=$?
if [ "$status" -ne 255 ] || [ -s out ]; then
    fail "script, no sensor: status $status, $(cat out)"
fi

# The daemon's file after a reading of 23.456, just written: under a minute old for as long as
# the test may run (60 s), so filecount must find it fresh.
printf '{ "temperature": 23.456 }\n' >data/EZORTD.json

# The recipe with this run's paths; then a collectd writing csv files every second.
command=$(printf ' "%s"' "$work/bin/i2c-sim" --virtual-time "$work/htu21d-good" -- "$work/bin/htu21d")
sed -e "s|@EZORTD_OUTPUT_PATH@|$work/data/EZORTD.json|" -e "s|@EZORTD_OUTPUT_DIR@|$work/data|" \
    -e "s|@EZORTD_OUTPUT_NAME@|EZORTD.json|" -e "s|@COLLECTD_EXEC_USER@|$user|" \
    -e "s|@HTU21D_COLLECTD_SCRIPT@|$work/bin/htu21d-collectd|" \
    -e "s|@HTU21D_COLLECTD_ARGS@|$command|" \
    "$template" >recipe.conf
if grep -n @ recipe.conf >&2; then exit 1; fi
cat >collectd.conf <<EOF
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File "$work/collectd.log"
</Plugin>
Hostname "test"
FQDNLookup false
Interval 1
BaseDir "$work"
PIDFile "$work/collectd.pid"
LoadPlugin csv
<Plugin csv>
  DataDir "$work/csv"
</Plugin>
Include "$work/recipe.conf"
EOF
"$collectd" -t -C collectd.conf
"$collectd" -f -C collectd.conf </dev/null >collectd.out 2>&1 &
collectd_pid=$!

# The last value in a csv file (a file a day, named by the date), once there is one.
last_value() {
    cat csv/test/"$1"-* 2>/dev/null | sed -n '$s/^[0-9.]*,//p'
}
# Waits at most 20 s for each csv file to end with its value.
expect_values() {
    for _ in $(seq 200); do
        local pending=0 file value
        for pair in "$@"; do
            file=${pair% *} value=${pair#* }
            [ "$(last_value "$file")" = "$value" ] || pending=1
        done
        [ "$pending" -eq 1 ] || return 0
        kill -0 "$collectd_pid" 2>/dev/null || break
        sleep 0.1
    done
    for pair in "$@"; do
        echo "${pair% *}: expected ${pair#* }, got '$(last_value "${pair% *}")'" >&2
    done
    cat collectd.log collectd.out >&2
    return 1
}
expect_values 'curl_json-ezortd/temperature-temperature 23.456000' 'htu21d/temperature 23.500000' \
    'htu21d/humidity 41.200000' 'filecount-ezortd_fresh/files 1.000000' || fail collectd
# A file the daemon no longer updates: the reading stays, the freshness falls to 0.
touch -d @1000000000 data/EZORTD.json
expect_values 'filecount-ezortd_fresh/files 0.000000' \
    'curl_json-ezortd/temperature-temperature 23.456000' ||
    fail "collectd, a stale file"
[ "$failures" -eq 0 ]
