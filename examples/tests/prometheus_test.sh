#!/bin/bash
# The textfile recipe end to end: the script turns the daemon's file and an HTU21D reading on
# the simulated bus into ezo_sensors.prom, and the real node exporter serves that.
# Usage: prometheus_test.sh SCRIPT NODE_EXPORTER CURL I2C_SIM HTU21D
set -euo pipefail
script=$1 exporter=$2 curl=$3 sim=$4 htu21d=$5
umask 022
work=$(mktemp -d)
exporter_pid=
cleanup() {
    if [ -n "$exporter_pid" ]; then
        kill "$exporter_pid" 2>/dev/null || true
        wait "$exporter_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
cd "$work"
mkdir textfile expected

# The daemon's file after a reading of 23.456, and one caught half-written.
printf '{ "temperature": 23.456 }\n' >EZORTD.json
touch -d @1700000000 EZORTD.json
: >empty.json
printf 'exchange humidity 41.2\nexchange temperature 23.5\n' >htu21d-good
# Below 10, htu21d pads its numbers with blanks.
printf 'exchange humidity 8.5\nexchange temperature -5.25\n' >htu21d-cold
printf 'node missing\n' >htu21d-missing

# What the script writes (.prom) and what the exporter then serves (.served), in parts.
cat >expected/ezortd-ok.prom <<'EOF'
# HELP ezortd_reading_success Whether the EZO RTD daemon's file held a reading.
# TYPE ezortd_reading_success gauge
ezortd_reading_success 1
# HELP ezortd_temperature_celsius Temperature of the EZO RTD daemon's last good reading.
# TYPE ezortd_temperature_celsius gauge
ezortd_temperature_celsius 23.456
# HELP ezortd_reading_timestamp_seconds When the EZO RTD daemon's file was last written.
# TYPE ezortd_reading_timestamp_seconds gauge
ezortd_reading_timestamp_seconds 1700000000
EOF
cat >expected/ezortd-none.prom <<'EOF'
# HELP ezortd_reading_success Whether the EZO RTD daemon's file held a reading.
# TYPE ezortd_reading_success gauge
ezortd_reading_success 0
EOF
cat >expected/htu21d-ok.prom <<'EOF'
# HELP htu21d_reading_success Whether this run's HTU21D reading succeeded.
# TYPE htu21d_reading_success gauge
htu21d_reading_success 1
# HELP htu21d_temperature_celsius HTU21D temperature.
# TYPE htu21d_temperature_celsius gauge
htu21d_temperature_celsius 23.50
# HELP htu21d_relative_humidity_ratio HTU21D relative humidity, 0 to 1.
# TYPE htu21d_relative_humidity_ratio gauge
htu21d_relative_humidity_ratio 0.412
EOF
cat >expected/htu21d-cold.prom <<'EOF'
# HELP htu21d_reading_success Whether this run's HTU21D reading succeeded.
# TYPE htu21d_reading_success gauge
htu21d_reading_success 1
# HELP htu21d_temperature_celsius HTU21D temperature.
# TYPE htu21d_temperature_celsius gauge
htu21d_temperature_celsius -5.25
# HELP htu21d_relative_humidity_ratio HTU21D relative humidity, 0 to 1.
# TYPE htu21d_relative_humidity_ratio gauge
htu21d_relative_humidity_ratio 0.085
EOF
cat >expected/htu21d-failed.prom <<'EOF'
# HELP htu21d_reading_success Whether this run's HTU21D reading succeeded.
# TYPE htu21d_reading_success gauge
htu21d_reading_success 0
EOF
printf '%s\n' 'ezortd_reading_success 1' 'ezortd_reading_timestamp_seconds 1.7e+09' \
    'ezortd_temperature_celsius 23.456' >expected/ezortd-ok.served
printf '%s\n' 'ezortd_reading_success 0' >expected/ezortd-none.served
printf '%s\n' 'htu21d_reading_success 1' 'htu21d_relative_humidity_ratio 0.412' \
    'htu21d_temperature_celsius 23.5' >expected/htu21d-ok.served
printf '%s\n' 'htu21d_reading_success 1' 'htu21d_relative_humidity_ratio 0.085' \
    'htu21d_temperature_celsius -5.25' >expected/htu21d-cold.served
printf '%s\n' 'htu21d_reading_success 0' >expected/htu21d-failed.served

scrape() {
    "$curl" -sf --max-time 5 "http://127.0.0.1:$port/metrics" >metrics
}

# The first free port from 19100 on; each start waits at most 10 s for an answer.
start_exporter() {
    for port in $(seq 19100 19149); do
        "$exporter" --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
            --collector.textfile --collector.textfile.directory="$work/textfile" \
            --web.disable-exporter-metrics 2>exporter.log &
        exporter_pid=$!
        for _ in $(seq 100); do
            if scrape 2>/dev/null && grep -q '^node_textfile_scrape_error ' metrics; then
                return 0
            fi
            kill -0 "$exporter_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$exporter_pid" 2>/dev/null || true
        wait "$exporter_pid" 2>/dev/null || true
        exporter_pid=
        grep -q 'address already in use' exporter.log || { cat exporter.log >&2; return 1; }
    done
    echo "no free port" >&2
    return 1
}
start_exporter

# A temporary file left by a killed run long ago is removed.
touch -d @1000000000 textfile/.ezo_sensors.prom.left
previous=
failures=0
# name, the daemon's file, the HTU21D scenario, the expected parts
while read -r name file scenario ezortd_part htu21d_part; do
    status=0
    EZORTD_FILE=$file HTU21D_COMMAND="$sim --virtual-time $scenario -- $htu21d" \
        TEXTFILE_DIR=textfile "$script" </dev/null 2>"$name.stderr" || status=$?
    cat "expected/$ezortd_part.prom" "expected/$htu21d_part.prom" >expected.prom
    cat "expected/$ezortd_part.served" "expected/$htu21d_part.served" >expected.served
    scrape
    grep -E '^(ezortd|htu21d)_' metrics >served || true
    inode=$(stat -c %i textfile/ezo_sensors.prom)
    wrong=
    [ "$status" -eq 0 ] || wrong="$wrong status=$status"
    cmp -s expected.prom textfile/ezo_sensors.prom || wrong="$wrong written"
    cmp -s expected.served served || wrong="$wrong served"
    grep -qx 'node_textfile_scrape_error 0' metrics || wrong="$wrong scrape-error"
    [ "$(ls -A textfile)" = ezo_sensors.prom ] || wrong="$wrong other-files"
    [ "$(stat -c %a textfile/ezo_sensors.prom)" = 644 ] || wrong="$wrong mode"
    # Replaced by a rename: a new file each time, never the old one rewritten.
    [ "$inode" != "$previous" ] || wrong="$wrong same-inode"
    if [ -n "$wrong" ]; then
        echo "FAILED $name:$wrong" >&2
        diff expected.prom textfile/ezo_sensors.prom >&2 || true
        diff expected.served served >&2 || true
        ls -liA textfile >&2
        cat "$name.stderr" >&2
        failures=$((failures + 1))
    fi
    previous=$inode
done <<'EOF'
good EZORTD.json htu21d-good ezortd-ok htu21d-ok
both-failed missing.json htu21d-missing ezortd-none htu21d-failed
half-written empty.json htu21d-good ezortd-none htu21d-ok
cold EZORTD.json htu21d-cold ezortd-ok htu21d-cold
EOF

# Nowhere to write: a failure of the run, which systemd then shows.
if TEXTFILE_DIR=missing HTU21D_COMMAND='' "$script" 2>/dev/null; then
    echo "FAILED no-directory: the script succeeded" >&2
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
