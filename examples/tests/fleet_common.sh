# A fleet of boards for one Prometheus server, for the fleet test and the benchmark (bash,
# sourced). Board N is the directory board-NN: the daemon's data directory (data), the node
# exporter's textfile directory (textfile), and its exporter on the loopback address 127.0.1.N,
# at the first port from 19200 free there; the server is on 127.0.0.1, from 19290.
# The caller sets: sim daemon htu21d script exporter prometheus promtool curl data_dir
# write_tree (the tree the daemon keeps its writes to, mapped to the board's folder with it).
# shellcheck shell=bash disable=SC2154

fleet_pids=() # what is running of ours, for fleet_stop_all

board_name() { printf 'board-%02d' "$1"; }

# fleet_board N EZO HTU21D OLD: board N's daemon runs on the simulated bus (scenario EZO) until its
# scenario is spent, then the recipe's script once (the HTU21D on the simulated bus, scenario
# HTU21D). OLD non-empty: the daemon's file from before this boot, a reading of 19.500 written in
# 2023, is there first.
fleet_board() {
    local dir status=0
    dir=$(board_name "$1")
    mkdir "$dir" "$dir/data" "$dir/textfile"
    printf '%b\n' "$2" >"$dir/ezo.scenario"
    printf '%b\n' "$3" >"$dir/htu21d.scenario"
    if [ -n "$4" ]; then
        printf '{ "temperature": 19.500 }\n' >"$dir/data/EZORTD.json"
        touch -d @1700000000 "$dir/data/EZORTD.json"
    fi
    I2C_SIM_MAP="$data_dir=$PWD/$dir/data:$write_tree=$PWD/$dir/data" "$sim" --virtual-time "$dir/ezo.scenario" -- \
        "$daemon" </dev/null 2>"$dir/daemon.log" || status=$?
    if [ "$status" -ne 124 ]; then
        echo "$dir: the daemon ended with status $status, not its scenario's end" >&2
        cat "$dir/daemon.log" >&2
        return 1
    fi
    EZORTD_FILE=$PWD/$dir/data/EZORTD.json TEXTFILE_DIR=$PWD/$dir/textfile \
        HTU21D_COMMAND="$sim --virtual-time $PWD/$dir/htu21d.scenario -- $htu21d" \
        "$script" </dev/null 2>"$dir/script.log"
}

# until_answers URL MARK PID: 0 once URL answers with MARK in its answer, 1 if PID ended first,
# 2 after 30 s. MARK is a path of this run's, so the answer cannot be another program's that holds
# the port that PID failed to get.
until_answers() {
    for _ in $(seq 300); do
        "$curl" -sf --max-time 5 "$1" 2>/dev/null | grep -F -- "$2" >/dev/null && return 0
        kill -0 "$3" 2>/dev/null || return 1
        sleep 0.1
    done
    return 2
}

# forget PID: waited for, so that its number is never killed again.
forget() {
    local kept=() pid
    wait "$1" 2>/dev/null || true
    for pid in "${fleet_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    fleet_pids=("${kept[@]}")
}

# launch DIR ADDRESS PORT PROGRAM [ARG...]: PROGRAM, listening at ADDRESS:PORT, in the background;
# its process id in DIR/pid, its address in DIR/target, its messages in DIR/log.
launch() {
    local dir=$1 address=$2 port=$3
    shift 3
    "$@" --web.listen-address="$address:$port" </dev/null >"$dir/log" 2>&1 &
    fleet_pids+=($!)
    echo $! >"$dir/pid"
    echo "$address:$port" >"$dir/target"
}

# until_started DIR FIRST_PORT PATH MARK PROGRAM [ARG...]: PROGRAM, launched at DIR/target's
# port, answers PATH with MARK; if another program held that port, it is launched at the next.
until_started() {
    local dir=$1 first=$2 path=$3 mark=$4 address port pid status
    shift 4
    for _ in $(seq 50); do
        IFS=: read -r address port <"$dir/target"
        pid=$(cat "$dir/pid")
        status=0
        until_answers "http://$address:$port$path" "$mark" "$pid" || status=$?
        [ "$status" -ne 0 ] || return 0
        stop "$pid" || true
        if [ "$status" -ne 1 ] || ! grep -q 'address already in use' "$dir/log"; then
            echo "$* at $address:$port did not start" >&2
            cat "$dir/log" >&2
            return 1
        fi
        launch "$dir" "$address" $((port + 1)) "$@"
    done
    echo "no free port for $* from $first on" >&2
    return 1
}

exporter_command() { # DIR: sets command, board DIR's exporter
    command=("$exporter" --collector.disable-defaults --collector.textfile
        --collector.textfile.directory="$PWD/$1/textfile" --web.disable-exporter-metrics)
}

# fleet_exporters FIRST LAST: the exporters of boards FIRST to LAST, launched at once, then each
# waited for.
fleet_exporters() {
    local n dir command
    for n in $(seq "$1" "$2"); do
        dir=$(board_name "$n")
        exporter_command "$dir"
        launch "$dir" "127.0.1.$n" 19200 "${command[@]}"
    done
    for n in $(seq "$1" "$2"); do
        dir=$(board_name "$n")
        exporter_command "$dir"
        until_started "$dir" 19200 /metrics "$PWD/$dir/textfile/" "${command[@]}"
    done
}

# fleet_targets FIRST LAST: the server's file_sd targets, each with its board label.
fleet_targets() {
    local n dir
    for n in $(seq "$1" "$2"); do
        dir=$(board_name "$n")
        printf -- "- targets: ['%s']\n  labels: {board: %s}\n" "$(cat "$dir/target")" "$dir"
    done
}

# fleet_server DIR: the Prometheus server, with DIR/prometheus.yml and its storage in DIR/data;
# the address it answers at is in DIR/target.
fleet_server() {
    local dir=$1 command
    command=("$prometheus" --config.file="$PWD/$dir/prometheus.yml"
        --storage.tsdb.path="$PWD/$dir/data")
    launch "$dir" 127.0.0.1 19290 "${command[@]}"
    # Its flags answer once it is ready, and name its storage.
    until_started "$dir" 19290 /api/v1/status/flags "$PWD/$dir/data" "${command[@]}"
}

# stop PID: ended and waited for; its status, or that of the signal.
stop() {
    local status=0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || status=$?
    forget "$1"
    return "$status"
}

fleet_stop_all() {
    local pid
    for pid in "${fleet_pids[@]}"; do
        # A stopped process takes SIGTERM only once continued.
        kill -CONT "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${fleet_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    fleet_pids=()
}

# query SERVER_DIR EXPR: the server's answer now, a line a series, without the sample times.
query() {
    "$promtool" query instant "http://$(cat "$1/target")" "$2" | sed 's/ @\[[0-9.]*\]$//' | sort
}
