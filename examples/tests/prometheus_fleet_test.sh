#!/bin/bash
# One Prometheus server for a fleet: 24 boards, each the daemon on the simulated bus, the
# recipe's script and a node exporter of its own, scraped by the real server with the shipped
# alerts. Its HTTP API must give each board's temperature and exactly the alerts that the
# boards' faults raise.
# Usage: prometheus_fleet_test.sh SCRIPT RULES_TEMPLATE NODE_EXPORTER PROMETHEUS PROMTOOL CURL
#        I2C_SIM DAEMON HTU21D DAEMON_DATA_DIR
#
# Time: a daemon runs its few cycles on the simulated bus's virtual clock at once, then its
# scenario ends it; the file it leaves has the file system's time, as on a board. A healthy
# board's reading is therefore never older than this test has run, which ctest ends at 240 s,
# and the server here calls a reading stale at 600 s: no healthy board can ever be. The failing
# board keeps the reading its file held from before it booted, from 2023. Every wait below is
# for a state to be reached, 120 s at most for all the server's answers together.
set -euo pipefail
script=$1 rules_template=$2 exporter=$3 prometheus=$4 promtool=$5 curl=$6 sim=$7 daemon=$8
htu21d=$9 data_dir=${10} write_tree=${11}
# shellcheck source-path=SCRIPTDIR source=fleet_common.sh
source "$(dirname "$0")/fleet_common.sh"
umask 022
work=$(mktemp -d)
cleanup() {
    fleet_stop_all
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
cd "$work"

# Board N reads 20 + N/8 °C, but: 03's EZO RTD fails from power-on, so its file keeps the
# reading from before the boot (stale); 07's HTU21D is missing; 11 is new, with no file and an
# EZO RTD that fails (no reading); 15 hangs, its exporter stopped (down); 19's script never
# wrote its file (its exporter answers with no readings). Once those alerts are seen, 21's file
# goes.
boards=24
for n in $(seq "$boards"); do
    ezo=$(awk -v n="$n" 'BEGIN { printf "ezo text %.3f\\nend 3", 20 + n / 8 }')
    htu='htu21d temperature 23.5 humidity 41.2'
    old=yes
    case $n in
    3) ezo='ezo absent\nend 3' ;;
    7) htu='node missing' ;;
    11) ezo='ezo absent\nend 3' old= ;;
    esac
    fleet_board "$n" "$ezo" "$htu" "$old"
done
fleet_exporters 1 "$boards"
# Before the server's first scrape: as it sees it, 19's file was never there. (An exporter is
# known to be up by its answer naming its file, so the file is there until then.)
rm "$(board_name 19)/textfile/ezo_sensors.prom"
kill -STOP "$(cat "$(board_name 15)/pid")"

# The shipped rules, a reading stale at 600 s and a fault an alert after 2 s; the server scrapes
# and evaluates every second.
mkdir server
sed -e 's/@EZO_ALERT_STALE_SECONDS@/600/' -e 's/@EZO_ALERT_FOR@/2s/' "$rules_template" \
    >server/ezo-sensors.rules.yml
fleet_targets 1 "$boards" >server/boards.yml
cat >server/prometheus.yml <<'EOF'
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - ezo-sensors.rules.yml
scrape_configs:
  - job_name: ezo-sensors
    file_sd_configs:
      - files:
          - boards.yml
EOF
"$promtool" check config server/prometheus.yml >server/check.log 2>&1 ||
    { cat server/check.log >&2; exit 1; }
fleet_server server

# expect NAME EXPR SED: waits until the server's answer to EXPR, each line through SED, is
# expected/NAME.
failures=0
deadline=$((SECONDS + 120))
expect() {
    while :; do
        { query server "$2" || true; } | sed "$3" | sort >"answer.$1"
        cmp -s "expected/$1" "answer.$1" && return 0
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.25
    done
    echo "FAILED $1: the server's answer to $2 stayed other than expected" >&2
    diff "expected/$1" "answer.$1" >&2 || true
    failures=$((failures + 1))
}
mkdir expected
for n in $(seq "$boards"); do
    case $n in
    3) echo "$(board_name "$n") 19.5" ;;
    11 | 15 | 19) ;;
    *) awk -v b="$(board_name "$n")" -v n="$n" 'BEGIN { printf "%s %g\n", b, 20 + n / 8 }' ;;
    esac
done | sort >expected/temperatures
for n in $(seq "$boards"); do
    if [ "$n" -eq 15 ]; then echo "$(board_name "$n") 0"; else echo "$(board_name "$n") 1"; fi
done | sort >expected/up
cat >expected/alerts <<'EOF'
board-03 EzoRtdReadingStale firing
board-07 Htu21dReadingFailing firing
board-11 EzoRtdNoReading firing
board-15 EzoExporterDown firing
board-19 EzoTextfileMissing firing
EOF
by_board='s/^{board="\([^"]*\)"} => /\1 /'
expect temperatures 'sum by (board) (ezortd_temperature_celsius)' "$by_board"
expect up 'sum by (board) (up)' "$by_board"
expect alerts 'sum by (board, alertname, alertstate) (ALERTS)' \
    's/^{alertname="\([^"]*\)", alertstate="\([^"]*\)", board="\([^"]*\)"} => 1$/\3 \1 \2/'
# A board whose file goes: its readings end at the next scrape, and it alone raises one alert more.
rm "$(board_name 21)/textfile/ezo_sensors.prom"
grep -v "^$(board_name 21) " expected/temperatures >expected/temperatures.gone
{ cat expected/alerts; echo "$(board_name 21) EzoTextfileMissing firing"; } | sort >expected/alerts.gone
expect temperatures.gone 'sum by (board) (ezortd_temperature_celsius)' "$by_board"
expect alerts.gone 'sum by (board, alertname, alertstate) (ALERTS)' \
    's/^{alertname="\([^"]*\)", alertstate="\([^"]*\)", board="\([^"]*\)"} => 1$/\3 \1 \2/'

# The server stops cleanly when told to.
status=0
stop "$(cat server/pid)" || status=$?
if [ "$status" -ne 0 ]; then
    echo "FAILED the server ended with status $status" >&2
    tail -n 5 server/log >&2
    failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
