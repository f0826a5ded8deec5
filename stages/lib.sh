# shellcheck shell=sh disable=SC2034,SC2154 # the boards' facts are for the stages; boot_* theirs
# The stages' toolbox: what more than one stage does, written once. POSIX sh, so that the stages
# in sh and in bash source it alike, from the tree's top folder, after naming themselves:
#   STAGE="power-cut stage"; . stages/lib.sh
# Sourcing it changes nothing; each function says what it sets.
toolbox_root=$(pwd)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
say() { echo "$STAGE: $*" >&2; }
fail() {
    say "$@"
    exit 1
}

# at_exit COMMAND: COMMAND run as the stage ends, however it ends (a stop by a signal too, which
# sh alone would not run it for), before those given earlier.
at_exit() {
    toolbox_exit="$1${toolbox_exit:+; $toolbox_exit}"
    # shellcheck disable=SC2064 # the list as it is now
    trap "$toolbox_exit" EXIT
    trap 'exit 143' TERM
    trap 'exit 130' INT
}

# throwaway_gnupg: a GnuPG home of the stage's own, GNUPGHOME, removed with its agent at the end.
# The agent is started at once, so that no later gpg waits for one.
throwaway_gnupg() {
    GNUPGHOME=$(mktemp -d /tmp/ezo-gnupg.XXXXXX)
    export GNUPGHOME
    at_exit "gpgconf --homedir $GNUPGHOME --kill gpg-agent; rm -rf $GNUPGHOME"
    gpgconf --launch gpg-agent
}

# throwaway_key: in a throwaway GnuPG home, one signing key (ed25519, no passphrase, a year's
# life), its fingerprint exported as RELEASE_KEY for scripts/release.
throwaway_key() {
    throwaway_gnupg
    gpg --batch --passphrase '' --quick-gen-key "ezo-sensors $STAGE <stage@invalid>" ed25519 sign 1y \
        2>/dev/null
    RELEASE_KEY=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null |
        awk -F: '$1 == "fpr" { print $10; exit }')
    export RELEASE_KEY
}

# build_setting BUILD NAME: the build setting NAME as the configured build folder BUILD has it,
# from the header the build writes (common/build_settings.h.in), without its quotes.
build_setting() {
    toolbox_value=$(sed -n "s/^#define $2 \"\{0,1\}\([^\"]*\)\"\{0,1\}\$/\1/p" \
        "$1/common/include/build_settings.h")
    [ -n "$toolbox_value" ] || fail "no build setting $2 in $1/common/include/build_settings.h"
    echo "$toolbox_value"
}

# package_settings DIR: the packages' preset (deb-amd64, as scripts/release builds it) configured
# in DIR, for build_setting to read the settings a release of this commit has.
package_settings() {
    cmake --preset deb-amd64 -B "$1" >"$1.log" 2>&1 ||
        { cat "$1.log" >&2; fail "the packages' preset did not configure in $1"; }
}

# board_facts BOARD: what the stages know of an emulated board, in board_* variables.
#   board_program, board_machine  the emulator's program and its machine; board_emulator finds
#                               the program in the project's QEMU (the sensors' models in it),
#                               which a stage calls only once it boots, the build going on meanwhile
#   board_release, board_arch   the Debian that runs on it as a whole system (the initramfs
#                               stages' i.MX7 kernel is the host's Debian's: board_apt)
#   board_kernel, board_dtb     Debian's kernel package (the meta-package) and the board's device
#                               tree below the kernel's /usr/lib/linux-image-VERSION
#   board_suffix                what apt's names of the board's packages end in (:armhf)
#   board_console, board_uart   the console's tty and the QEMU serial port behind it (0, 1)
#   board_console_option        the kernel's console= option
#   board_card, board_sd_index  the SD card's node in Linux and its slot in QEMU
#   board_cpus, board_memory    QEMU's options for cores, and the memory (a stage may give less)
board_facts() {
    case $1 in
    imx7)
        board_program=qemu-system-arm board_machine=mcimx7d-sabre
        board_release=bookworm board_arch=armhf
        board_kernel=linux-image-armmp board_dtb=imx7d-sdb.dtb board_suffix=:armhf
        board_console=ttymxc0 board_uart=0 board_console_option=console=ttymxc0
        board_card=/dev/mmcblk2 board_sd_index=2
        # One core (the model's default, said here for any other): a boot, most
        # of a short stage's time, costs half the CPU time of two, and a second takes a host
        # core from the stages beside it for little gain.
        board_cpus='-smp 1'
        # What Debian with systemd wants; a stage that boots an initramfs alone wants less.
        board_memory=1G
        ;;
    pi)
        board_program=qemu-system-aarch64 board_machine=raspi3b
        board_release=trixie board_arch=arm64
        board_kernel=linux-image-arm64 board_dtb=broadcom/bcm2837-rpi-3-b.dtb board_suffix=
        # The mini UART, the second serial port.
        board_console=ttyS1 board_uart=1 board_console_option=console=ttyS1,115200
        board_card=/dev/mmcblk0 board_sd_index=0
        # The model's four cores and memory are fixed: one host thread runs the four far faster
        # than four threads (their idle loops take the host's cores from the busy one).
        board_cpus='-accel tcg,thread=single'
        board_memory=1G
        ;;
    *) fail "no board $1: the boards are imx7 and pi" ;;
    esac
}
# board_emulator: board_qemu, from scripts/qemu-sensors, which waits for a build under way.
board_emulator() {
    toolbox_qemu=$("$toolbox_root/scripts/qemu-sensors") || fail "the project's QEMU did not build"
    board_qemu=$toolbox_qemu/$board_program
}

# board_apt apt-get|apt-cache ARGS...: apt where the board's packages come from: for the i.MX7
# the host's own, armhf added (the host's Debian, with its security fixes), for the Pi Debian
# 13's through scripts/apt-other. Package names take board_suffix.
board_apt() {
    if [ "$board_machine" = raspi3b ]; then
        "$toolbox_root/scripts/apt-other" "$board_release" "$board_arch" "$@"
        return
    fi
    if ! dpkg --print-foreign-architectures | grep -qx "$board_arch"; then
        as_root dpkg --add-architecture "$board_arch"
        as_root apt-get update -qq
    fi
    "$@"
}

# board_kernel_image: the name of the kernel package that the board's meta-package brings.
board_kernel_image() {
    board_apt apt-cache depends "$board_kernel$board_suffix" |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\).*/\1/p' | head -n 1 | grep . ||
        fail "no kernel package found for $board_kernel"
}

# board_fetch DIR PACKAGE...: the board's packages downloaded into DIR.
board_fetch() {
    toolbox_dir=$1
    shift
    for toolbox_package; do
        set -- "$@" "$toolbox_package$board_suffix"
        shift
    done
    (cd "$toolbox_dir" && board_apt apt-get download "$@" >/dev/null 2>&1) ||
        fail "$* could not be fetched"
}

# board_device_tree KERNEL_TREE VERSION OUT: the board's device tree from the unpacked kernel
# package, as the stages boot it.
board_device_tree() {
    cp "$1/usr/lib/linux-image-$2/$board_dtb" "$3"
    [ "$board_machine" = raspi3b ] || return 0
    # The stock tree names no I2C buses, so Linux numbers them in the order they are probed:
    # the three named together keep BSC1, QEMU's i2c-bus.1, as /dev/i2c-1.
    fdtput -t s "$3" /aliases i2c0 /soc/i2c@7e205000
    fdtput -t s "$3" /aliases i2c1 /soc/i2c@7e804000
    fdtput -t s "$3" /aliases i2c2 /soc/i2c@7e805000
}

# board_unpack DEBS DIR IMAGE: the kernel package IMAGE and busybox-static, fetched into DEBS,
# unpacked into DIR/kernel and DIR/busybox, and the device tree in DIR/board.dtb. Sets
# boot_version (the kernel's), boot_kernel and boot_dtb, and boot_initrd, DIR/initramfs.gz, for
# the stage to pack.
board_unpack() {
    dpkg-deb -x "$1/$3"_*.deb "$2/kernel"
    dpkg-deb -x "$1"/busybox-static_*.deb "$2/busybox"
    boot_version=${3#linux-image-}
    board_device_tree "$2/kernel" "$boot_version" "$2/board.dtb"
    boot_kernel=$2/kernel/boot/vmlinuz-$boot_version boot_dtb=$2/board.dtb
    boot_initrd=$2/initramfs.gz
}

# initramfs ROOT OUT: the folder ROOT packed as an initramfs for QEMU's -initrd.
initramfs() { (cd "$1" && find . | cpio -o -H newc --quiet) | gzip -1 >"$2"; }

# board_exec SERIAL APPEND [QEMU ARGS...]: becomes the board, booting boot_kernel with boot_dtb
# and boot_initrd, and boot_card in its SD slot where that is set; the console on QEMU's serial
# device SERIAL (file:PATH, mon:stdio), APPEND added to the kernel's command line.
board_exec() {
    toolbox_serial=$1 toolbox_append=$2
    shift 2
    [ -z "${boot_card:-}" ] ||
        set -- -drive "if=sd,index=$board_sd_index,format=raw,file=$boot_card" "$@"
    set -- -serial "$toolbox_serial" "$@"
    [ "$board_uart" -eq 0 ] || set -- -serial null "$@"
    # shellcheck disable=SC2086 # the options' words
    exec "$board_qemu" -M "$board_machine" $board_cpus -m "$board_memory" -display none \
        -no-reboot -kernel "$boot_kernel" -dtb "$boot_dtb" -initrd "$boot_initrd" \
        -append "$board_console_option $toolbox_append" "$@"
}
# board_start CONSOLE QEMU_LOG APPEND [QEMU ARGS...]: board_exec in the background, the console
# going to CONSOLE and QEMU's own messages to QEMU_LOG, with no monitor but the stage's own.
# Sets qemu_pid.
board_start() {
    toolbox_console=$1 toolbox_log=$2
    shift 2
    board_exec "file:$toolbox_console" "$@" -monitor none 2>"$toolbox_log" &
    qemu_pid=$!
}

# board_await CONSOLE MARK SECONDS [LOOKS_A_SECOND]: until the console has a line "@@ MARK...";
# false if the board stops or the time is up. 20 looks a second by default.
board_await() {
    toolbox_pause=$(awk -v n="${4:-20}" 'BEGIN { print 1 / n }')
    for _ in $(seq $(($3 * ${4:-20}))); do
        grep -q "^@@ $2" "$1" 2>/dev/null && return 0
        kill -0 "$qemu_pid" 2>/dev/null || return 1
        sleep "$toolbox_pause"
    done
    return 1
}

# board_cut: the board's power cut at once.
board_cut() {
    kill -KILL "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
}

# board_off SECONDS: true once the board has powered itself off, false if it is still on then.
board_off() {
    for _ in $(seq "$1"); do
        kill -0 "$qemu_pid" 2>/dev/null || return 0
        sleep 1
    done
    ! kill -0 "$qemu_pid" 2>/dev/null
}

# board_boot NAME DIR SECONDS APPEND [QEMU ARGS...]: the boot NAME to the guest's "@@ end" within
# SECONDS, its console in DIR/console-NAME.log and QEMU's messages in DIR/qemu-NAME.log, then its
# own power-off (which writes its card back), given a minute. A boot that hangs is stopped, the
# end of its console and QEMU's log shown, and the stage fails. Prints the console's lines from
# "@@ begin" to "@@ end", the kernel's own without their times (and the sensor lines below).
# The guest may change its sensors' case as it goes: each console line "@@ sensor ID PROPERTY
# VALUE" becomes the monitor's qom-set of that property of the device of that id (-device
# ...,id=ID), in the order asked; the monitor's answers go to DIR/monitor-NAME.out.
board_boot() {
    toolbox_name=$1 toolbox_seconds=$3
    toolbox_console=$2/console-$1.log toolbox_log=$2/qemu-$1.log toolbox_append=$4
    toolbox_monitor=$2/monitor-$1
    shift 4
    toolbox_started=$(date +%s)
    : >"$toolbox_console"
    rm -f "$toolbox_monitor.in"
    mkfifo "$toolbox_monitor.in"
    : >"$toolbox_monitor.out"
    board_start "$toolbox_console" "$toolbox_log" "$toolbox_append" \
        -chardev "pipe,id=sensors,path=$toolbox_monitor" -mon chardev=sensors,mode=readline "$@"
    # Opened for reading and writing, as QEMU opens it, so that neither waits for the other.
    tail --pid="$qemu_pid" -n +1 -F "$toolbox_console" 2>/dev/null |
        sed -un 's|^@@ sensor \([a-z0-9-]*\) \([a-z]*\) \([^[:cntrl:] ]*\)[[:cntrl:]]*$|qom-set /machine/peripheral/\1 \2 \3|p' \
            1<>"$toolbox_monitor.in" &
    if ! board_await "$toolbox_console" end "$toolbox_seconds" 1 && kill -0 "$qemu_pid" 2>/dev/null; then
        board_cut
        say "the $toolbox_name boot gave no end in ${toolbox_seconds}s; its console ends:"
        tail -n 40 "$toolbox_console" >&2
        say "QEMU's log of the $toolbox_name boot:"
        cat "$toolbox_log" >&2
        exit 1
    fi
    board_off 60 || { board_cut; say "the $toolbox_name boot did not power off; stopped"; }
    wait "$qemu_pid" 2>/dev/null || true
    say "the $toolbox_name boot took about $(($(date +%s) - toolbox_started))s"
    # What QEMU said of a boot that never reached its end (one that failed to start, or a cut),
    # and a sensor's case that the monitor refused, rather than only the guest's wait for it.
    if ! grep -q '^@@ end' "$toolbox_console" && [ -s "$toolbox_log" ]; then
        say "QEMU's log of the $toolbox_name boot, which has no end mark:"
        cat "$toolbox_log" >&2
    fi
    if grep -a 'Error' "$toolbox_monitor.out" >&2; then
        say "QEMU's monitor refused a sensor's case in the $toolbox_name boot (above)"
    fi
    tr -d '\r' <"$toolbox_console" | sed -n '/^@@ begin$/,/^@@ end$/p' |
        sed '/^@@ sensor /d; s/^\[ *[0-9]*\.[0-9]*\] //'
}

# expect_output EXPECTED ACTUAL: true where the file ACTUAL holds EXPECTED's bytes; else their
# difference on standard error (- expected, + actual), and false.
expect_output() {
    cmp -s "$1" "$2" && return 0
    diff -u "$1" "$2" >&2 || true
    return 1
}
