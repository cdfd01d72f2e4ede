#!/bin/sh
# /init of the relay test machine: udev (Debian's own, with its default
# rules and the package's rule for relay boards), the kernel's dummy_hcd
# with two gadget controllers, and the USB host drivers as Debian loads
# them. Each scenario named on the kernel command line (vm.scenarios=a,b)
# plugs in the boards it needs, played by usb_board through FunctionFS,
# runs the program, and unplugs them; the boards' logs are shown on the
# console after "@@ log NAME" lines, which the host judges.
export PATH=/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
mkdir -p /tmp/xdg /tmp/home && chmod 0777 /tmp/xdg /tmp/home

# Waits up to 30 s for a command to succeed.
wait_until() {
    i=0
    while ! "$@" && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
}

# The same for a file to appear, or the first file of a pattern.
wait_for() { wait_until [ -e "$1" ]; }
wait_for_glob() { wait_until matches "$1"; }

# Whether a pattern names a file.
matches() { ls $1 >/dev/null 2>&1; }

/lib/systemd/systemd-udevd --daemon 2>/dev/null
modprobe -a usbhid hid_generic ftdi_sio ch341 cdc_acm libcomposite usb_f_fs usb_f_hid usb_f_acm
modprobe dummy_hcd num=2
mount -t configfs none /sys/kernel/config
udevadm settle

ENVIRONMENT="export QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=/qtplugins XDG_RUNTIME_DIR=/tmp/xdg \
HOME=/tmp/home LD_LIBRARY_PATH=/vireluce/relay;"

run_as() {
    user=$1; shift
    su "$user" -s /bin/sh -c "$ENVIRONMENT $*"
}

# The host side of a board on gadget controller dummy_udc.N: bus N+1, the
# one port of its root hub, and the device there.
host_bus() { echo $(( ${1#dummy_udc.} + 1 )); }
host_port() { echo "/sys/bus/usb/devices/$(host_bus $1)-0:1.0/usb$(host_bus $1)-port1"; }
host_device() { echo "/sys/bus/usb/devices/$(host_bus $1)-1"; }

# Waits until the host side has the board on a gadget controller, its
# driver has bound (ftdi_sio's or ch341's tty, cdc_acm's, usbhid's hidraw
# node), and udev has done its work on the board's usbfs node and on that
# node (udevadm wait: its database says they are initialized), its queue
# empty.
arrived() {
    udc=$1 kind=$2
    device=$(host_device $udc)
    interface="$device/${device##*/}:1.0"
    case $kind in
    ftdi|lcus|modbus) node="$interface/ttyUSB*/tty/ttyUSB*" ;;
    numato|devantech) node="$interface/tty/ttyACM*" ;;
    *)                node="$interface/*/hidraw/hidraw*" ;;
    esac
    wait_for_glob "$node"
    udevadm wait --settle --timeout=30 "$device" $node
}

# What a board of each kind shows the host: its USB id and release, its
# strings (none where the board has none), and the gadget function that
# plays it: FunctionFS (usb_board on ep0 and the endpoints), the kernel's
# hid function (usb_board on /dev/hidg*) or its acm function (usb_board on
# /dev/ttyGS*).
identify() {
    kind=$1 serial=$2 product=$3
    maker= board_serial=
    case $kind in
    ftdi)       ids="0x0403 0x6001 0x0600" function=ffs maker=FTDI product="FT245R USB FIFO" ;;
    hid)        ids="0x16c0 0x05df 0x0100" function=ffs maker=www.dcttech.com product=${product:-USBRelay8}
                board_serial=$serial serial= ;;
    lcus|modbus) ids="0x1a86 0x7523 0x0264" function=ffs product="USB Serial" ;;
    lcushid)    ids="0x5131 0x2007 0x0100" function=hid ;;
    ucreatefun) ids="0x0519 0x2018 0x0100" function=hid product="USB Relay" serial=A0001 ;;
    numato)     ids="0x2a19 0x0c05 0x0100" function=acm maker="Numato Systems Pvt. Ltd."
                product="Numato Lab 8 Channel USB Relay Module" ;;
    devantech)  ids="0x04d8 0xffee 0x0100" function=acm maker="Devantech Ltd." product=USB-RLY08 ;;
    esac
}

# plug NAME KIND UDC [SERIAL] [PRODUCT]: a board on a gadget controller,
# played by usb_board with the variables in BOARD_ENV (START, FAULT,
# ADDRESS), which each scenario sets for its boards.
plug() {
    name=$1 kind=$2 udc=$3
    identify "$kind" "$4" "$5"
    gadget=/sys/kernel/config/usb_gadget/$name
    mkdir -p $gadget/configs/c.1 $gadget/functions/$function.$name
    set -- $ids
    echo $1 >$gadget/idVendor; echo $2 >$gadget/idProduct; echo $3 >$gadget/bcdDevice
    if [ -n "$maker$product$serial" ]; then
        mkdir -p $gadget/strings/0x409
        [ -z "$maker" ] || echo "$maker" >$gadget/strings/0x409/manufacturer
        [ -z "$product" ] || echo "$product" >$gadget/strings/0x409/product
        [ -z "$serial" ] || echo "$serial" >$gadget/strings/0x409/serialnumber
    fi
    [ $function = hid ] && /vireluce/usb_board hid-function $kind $gadget/functions/hid.$name
    ln -s $gadget/functions/$function.$name $gadget/configs/c.1/
    : >/tmp/$name.log
    relays=$(echo "$product" | sed -n 's/^USBRelay//p')
    echo "$udc $kind $function" >/tmp/$name.board
    if [ $function = ffs ]; then
        mkdir -p /dev/ffs-$name
        mount -t functionfs $name /dev/ffs-$name
        env $BOARD_ENV RELAYS=${relays:-8} /vireluce/usb_board $kind /dev/ffs-$name /tmp/$name.log $board_serial &
        echo $! >/tmp/$name.pid
        wait_until grep -q ready /tmp/$name.log
        echo $udc >$gadget/UDC
    else
        echo $udc >$gadget/UDC
        if [ $function = hid ]; then
            node=/dev/$(readlink /sys/dev/char/$(cat $gadget/functions/hid.$name/dev) | sed 's,.*/,,')
        else
            node=/dev/ttyGS$(cat $gadget/functions/acm.$name/port_num)
        fi
        wait_for $node
        env $BOARD_ENV /vireluce/usb_board $kind $node /tmp/$name.log &
        echo $! >/tmp/$name.pid
        wait_until grep -q ready /tmp/$name.log
    fi
    arrived $udc $kind
}

# Takes the board out as pulling its cable does: the port it is plugged
# into loses its power (the port's disable), so that the host side lets go
# of the board at once and the gadget sees the bus go (FunctionFS's
# DISABLE), while the gadget and the board's side in user space stay as
# they are. (The gadget controller's soft_connect would do it from the
# board's side, but dummy_hcd answers no request once connected again
# through it.) Returns once udev has done with the board's going: a board
# plugged in again is a new device, never the old one still there.
pull() {
    read -r udc kind function </tmp/$1.board
    echo 1 >"$(host_port $udc)/disable"
    udevadm wait --removed --settle --timeout=30 "$(host_device $udc)"
}

# Plugs a board pulled out in again: its port has power again.
replug() {
    read -r udc kind function </tmp/$1.board
    echo 0 >"$(host_port $udc)/disable"
    arrived $udc $kind
}

# Takes every board away for good: the board's side in user space ends
# first (closing its FunctionFS files unbinds the gadget from its
# controller; the others are unbound after), so that no teardown waits on
# it; then its log is shown and its gadget is taken apart.
unplug_all() {
    for gadget in /sys/kernel/config/usb_gadget/*; do
        [ -d "$gadget" ] || continue
        name=${gadget##*/}
        read -r udc kind function </tmp/$name.board
        kill "$(cat /tmp/$name.pid)"
        wait "$(cat /tmp/$name.pid)" 2>/dev/null
        [ -n "$(cat $gadget/UDC)" ] && echo "" >$gadget/UDC
        udevadm wait --removed --settle --timeout=30 "$(host_device $udc)"
        echo "@@ log $name"
        sed 's/^/@@ | /' /tmp/$name.log
        rm $gadget/configs/c.1/$function.$name
        rmdir $gadget/configs/c.1
        [ -d $gadget/strings/0x409 ] && rmdir $gadget/strings/0x409
        [ $function = ffs ] && umount /dev/ffs-$name
        rmdir $gadget/functions/$function.$name $gadget
        # The port of a board pulled out, ready for the next one.
        [ "$(cat "$(host_port $udc)/disable")" = 1 ] && echo 0 >"$(host_port $udc)/disable"
        rm /tmp/$name.log /tmp/$name.pid /tmp/$name.board
    done
}

# The end of the program's run in each board's log, and a second after it.
after_run() {
    for log in /tmp/*.log; do [ -e "$log" ] && echo "exited" >>$log; done
    sleep 1
    for log in /tmp/*.log; do [ -e "$log" ] && echo "later" >>$log; done
}

# Starts the program as user (and variables), with what it said on stderr
# in /tmp/said; then the ends in the boards' logs.
start() {
    user=$1; shift
    run_as "$user" "$* /vireluce/guest_chase" 2>/tmp/said
    status=$?
    after_run
    sed 's/^/@@ said /' /tmp/said
    return $status
}

# lose NAME [VARIABLES]: the program chasing at 10 ms as lamp, and the
# board NAME pulled out in mid-chase; "gone" in its log once it is.
lose() {
    name=$1; shift
    run_as lamp "$* /vireluce/guest_chase lose /tmp/chasing /tmp/lost" 2>/tmp/said &
    chase=$!
    wait_for /tmp/chasing
    echo "pulled" >>/tmp/$name.log
    pull $name
    echo "gone" >>/tmp/$name.log
    touch /tmp/lost
    wait $chase
    status=$?
    after_run
    sed 's/^/@@ said /' /tmp/said
    return $status
}

# The variable that names a Modbus board at the scenarios' address, 17,
# and more settings after it.
modbus_at() { echo "VB32IO_RELAY='modbus=17$1'"; }

# Another program of user's keeps device open until let_go.
hold() {
    rm -f /tmp/holder.pid
    run_as "$1" "echo \$\$ >/tmp/holder.pid; exec sleep 60 <$2" &
    holder=$!
    wait_for /tmp/holder.pid
    wait_until holds "$(cat /tmp/holder.pid)" "$2"
}

# Whether process pid has device open as its input.
holds() {
    [ "$(readlink /proc/$1/fd/0 2>/dev/null)" = "$2" ]
}

let_go() {
    kill "$(cat /tmp/holder.pid)"
    wait $holder
}

# Returns once udevd has read its rules again, after a change: before a
# board is plugged in, so that it meets the rules as they are now. The
# control message for that (udevadm control --reload, which the program's
# message gives) is at times lost: udevd ignores it as sent by "uid 65534"
# when it comes in before udevd has asked for its sender's credentials on
# the connection, and udevadm is not told. udevd's signal for the same
# (SIGHUP, which systemd's reload of udev 257 sends) is not lost, and
# udevd answers a ping only once it has handled what came before.
reread_rules() {
    kill -HUP "$(pidof systemd-udevd)"
    udevadm control --ping
}

# Runs, as root, the commands in parentheses of the program's message that
# match pattern, as given, the way the user would paste them into a shell
# where sudo makes them root; from the top of the source tree, where the
# message says to stand for its copy of the rule.
run_fix() {
    grep -o '([a-z][^()]*)' /tmp/said | sed 's/^(//; s/)$//' | grep -E "$1" >/tmp/commands
    while read -r command; do
        echo "@@ command $command"
        (cd /src && sh -c "sudo() { \"\$@\"; }; $command") >/dev/null </dev/null
        echo "@@ command-status $?"
    done </tmp/commands
}

# A line of its own for the first scenario's, whatever the console had.
echo
scenarios=$(sed -n 's/.*vm\.scenarios=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
for scenario in $scenarios; do
    echo "@@ phase $scenario"
    echo "@@ at $(cut -d' ' -f1 /proc/uptime)"
    case $scenario in
    ftdi)     plug ftdi ftdi dummy_udc.0 A50285BI
              echo "@@ tty $(ls /sys/bus/usb-serial/devices/ 2>/dev/null)"
              ls -l /dev/bus/usb/001/002 | sed 's/^/@@ node /'
              start lamp ;;
    hid)      plug hid hid dummy_udc.0 QWERT
              ls -l /dev/bus/usb/001/* /dev/hidraw* | grep -v 001/001 | sed 's/^/@@ node /'
              start lamp ;;
    hid4)     plug hid hid dummy_udc.0 FOUR4 USBRelay4
              start lamp ;;
    other)    plug hid hid dummy_udc.0 QWERT
              run_as lamp /vireluce/relay_probe other 2>/tmp/said
              status=$?
              after_run
              sed 's/^/@@ said /' /tmp/said
              (exit $status) ;;
    none)     start lamp ;;
    rights)   plug ftdi ftdi dummy_udc.0 A50285BI
              start guest
              echo "@@ exit-refused $?"
              # Joining the group, then a new login.
              run_fix '^(sudo|su) .*adduser'
              start guest ;;
    norule)   # The package's rule is not installed: the copy in the
              # source tree is, as the message says, then the board is
              # plugged in again.
              mv /usr/lib/udev/rules.d/60-vireluce-relay.rules /tmp/
              reread_rules
              plug ftdi ftdi dummy_udc.0 A50285BI
              start lamp
              echo "@@ exit-refused $?"
              run_fix '^(sudo|su) .*install -m'
              reread_rules
              pull ftdi
              replug ftdi
              start lamp
              status=$?
              rm -f /etc/udev/rules.d/60-vireluce-relay.rules
              mv /tmp/60-vireluce-relay.rules /usr/lib/udev/rules.d/
              reread_rules
              (exit $status) ;;
    held)     # The HID board's node open in another program of the user's.
              plug hid hid dummy_udc.0 QWERT
              hold lamp /dev/hidraw0
              start lamp
              echo "@@ exit-hid $?"
              let_go
              pull hid
              # The FTDI board's serial port open in another program of
              # the user's, through ftdi_sio.
              plug ftdi ftdi dummy_udc.1 A50285BI
              hold lamp /dev/ttyUSB0
              start lamp
              echo "@@ exit-tty $?"
              let_go
              echo "untouched" >>/tmp/ftdi.log
              # The board itself claimed by another program, of root's:
              # Vireluce, chasing on it.
              ENVIRONMENT="$ENVIRONMENT" su root -s /bin/sh -c "$ENVIRONMENT /vireluce/guest_chase lose /tmp/chasing /tmp/lost" 2>/dev/null &
              holder=$!
              wait_for /tmp/chasing
              start lamp
              status=$?
              kill $holder
              wait $holder
              (exit $status) ;;
    cost)     # For the figures: a write's cost on each kind of board.
              plug ftdi ftdi dummy_udc.0 A50285BI
              echo "@@ cost-board ftdi"
              run_as lamp /vireluce/relay_probe cost 500 2>/dev/null
              pull ftdi
              plug hid hid dummy_udc.1 QWERT
              echo "@@ cost-board hid"
              run_as lamp /vireluce/relay_probe cost 500 2>/dev/null ;;
    unplug)   plug hid hid dummy_udc.0 QWERT
              lose hid ;;
    two)      plug ftdi ftdi dummy_udc.0 A50285BI
              plug hid hid dummy_udc.1 QWERT
              start lamp
              echo "@@ exit-unnamed $?"
              start lamp VB32IO_RELAY=serial=QWERT ;;
    # The families of serial and output-report boards, each on its host
    # driver: chase-KIND, rights-KIND, unplug-KIND. Each board has relays
    # 3 and 6 on at the start, as kept from before; a Modbus board is at
    # address 17.
    chase-*)  kind=${scenario#chase-}
              BOARD_ENV="START=24 ADDRESS=17"
              plug $kind $kind dummy_udc.0
              ls -l /dev/ttyUSB* /dev/ttyACM* /dev/hidraw* 2>/dev/null | sed 's/^/@@ node /'
              config=; [ $kind = modbus ] && config=$(modbus_at)
              start lamp $config ;;
    rights-*) kind=${scenario#rights-}
              BOARD_ENV="START=24"
              plug $kind $kind dummy_udc.0
              start guest
              echo "@@ exit-refused $?"
              # Joining the group, then a new login; the next scenario
              # meets the groups as they were.
              cp /etc/group /tmp/group
              run_fix '^(sudo|su) .*adduser'
              start guest
              status=$?
              mv /tmp/group /etc/group
              (exit $status) ;;
    unplug-*) kind=${scenario#unplug-}
              BOARD_ENV="ADDRESS=17"
              plug $kind $kind dummy_udc.0
              config=; [ $kind = modbus ] && config=$(modbus_at)
              lose $kind $config ;;
    # Two LCUS boards, which have no serial: named by their paths.
    two-lcus) plug lcus1 lcus dummy_udc.0
              plug lcus2 lcus dummy_udc.1
              start lamp
              echo "@@ exit-unnamed $?"
              start lamp VB32IO_RELAY=path=2-1 ;;
    # A Modbus board behind one of two CH340 adapters, the other an LCUS
    # board: the adapter named by its path.
    two-modbus) BOARD_ENV="ADDRESS=17"
              plug lcus lcus dummy_udc.0
              plug modbus modbus dummy_udc.1
              start lamp $(modbus_at)
              echo "@@ exit-unnamed $?"
              start lamp $(modbus_at ";path=2-1") ;;
    none-modbus) start lamp $(modbus_at) ;;
    # bad-KIND-FAULT-FROM-WRITES[-ADDRESS]: a board that misbehaves from
    # its command FROM on (the board at ADDRESS, 17 unless given, where
    # the program names 17), met by relay_probe's WRITES writes at most.
    bad-*)    set -- $(echo $scenario | tr '-' ' ')
              kind=$2 writes=$5
              BOARD_ENV="START=24 ADDRESS=${6:-17}"
              [ $3 = none ] || BOARD_ENV="$BOARD_ENV FAULT=$3:$4"
              plug $kind $kind dummy_udc.0
              config=; [ $kind = modbus ] && config=$(modbus_at)
              run_as lamp "$config /vireluce/relay_probe misbehave $writes" 2>/tmp/said
              status=$?
              for log in /tmp/*.log; do echo "exited" >>$log; done
              sed 's/^/@@ said /' /tmp/said
              (exit $status) ;;
    esac
    echo "@@ exit $?"
    unplug_all
    BOARD_ENV=
    rm -f /tmp/chasing /tmp/lost /tmp/said
done
echo "@@ phase end"
poweroff -f
