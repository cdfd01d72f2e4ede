#!/bin/sh
# /init of the test machine: loads the kernel's parallel-port drivers with
# Debian's modprobe, lets mdev give the ppdev devices to group lp as udev
# does (after each change, as udev would at once), then runs each scenario named on the kernel command line
# (vm.scenarios=a,b,...). Each scenario is marked on the console by name,
# and in qemu's trace of port writes by its number on the debug port, so
# that the host can tell which writes belong to which scenario.
export PATH=/sbin:/bin
# Debian's module tools, not busybox's applets of the same names.
modprobe() { /sbin/modprobe "$@"; }
rmmod() { /sbin/rmmod "$@"; }
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mkdir -p /tmp/xdg && chmod 0777 /tmp/xdg
cp /etc/group /tmp/group.boot

# Waits up to 30 s for a file to appear.
wait_for() {
    i=0
    while [ ! -e "$1" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
}

# The drivers as Debian loads them, and the device files as udev leaves them.
drivers() {
    modprobe -a parport_pc ppdev
    wait_for /dev/parport0
    mdev -s
}
drivers
# From here the console carries the scenarios' lines alone: a kernel message
# printed meanwhile lands in the middle of one (unbinding the driver of a
# port in use makes the kernel warn). The kernel's log follows the last
# phase.
echo 1 >/proc/sys/kernel/printk
for port in /proc/sys/dev/parport/parport*; do
    echo "@@ base ${port##*/} $(cat "$port/base-addr" 2>&1)"
done

# The firmware's plug-and-play device of the port at a base address, which
# its driver can be unbound from.
device_at() {
    for device in /sys/bus/pnp/devices/*; do
        grep -q "io $1-" "$device/resources" 2>/dev/null && echo "${device##*/}"
    done
}
pnp378=$(device_at 0x378)
pnp278=$(device_at 0x278)

ENVIRONMENT="export QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=/qtplugins XDG_RUNTIME_DIR=/tmp/xdg \
HOME=/tmp LD_LIBRARY_PATH=/vireluce/hardware;"

run_as() {
    user=$1; shift
    su "$user" -s /bin/sh -c "$ENVIRONMENT $*"
}

marks=0
mark() {
    marks=$((marks + 1))
    echo "@@ phase $1"
    /vireluce/port_probe mark $marks
}

# Starts the program as user, keeping what it said on stderr in /tmp/said.
start() {
    user=$1; shift
    run_as "$user" "$* /vireluce/guest_chase" 2>/tmp/said
    status=$?
    cat /tmp/said
    return $status
}

# Runs the commands that the program's message gave, as given, the way the
# user would paste them into a shell where sudo makes them root; then the
# next boot's loading of modules (which heeds modprobe's blacklists), and
# starts the program again.
fix_and_again() {
    scenario=$1 user=$2; shift 2
    echo "@@ exit1 $status"
    # What the drivers write while they probe the ports is no program's.
    mark "$scenario-fix"
    grep -o '([a-z][^()]*)' /tmp/said | sed 's/^(//; s/)$//' | grep -E '^(sudo|mkdir|echo|printf) ' >/tmp/commands
    while read -r command; do
        echo "@@ command $command"
        env USER="$user" HOME=/tmp sh -c "$SUDO $command" >/dev/null </dev/null
        echo "@@ command-status $?"
    done </tmp/commands
    case $scenario in lp|plip) modprobe -b "$scenario" ;; esac
    mdev -s
    mark "$scenario-again"
    start "$user" "$@"
}

# sudo as the user's shell has it here: the command as root, and the module
# tools Debian's own (busybox's shell would run its own applets first).
SUDO='sudo() { case $1 in modprobe|rmmod|insmod|lsmod) tool=/sbin/$1; shift; "$tool" "$@" ;; *) "$@" ;; esac; };'

# Puts the machine back as it booted.
restore() {
    [ -e /proc/self ] || mount -t proc proc /proc
    [ -e /sys/kernel ] || mount -t sysfs sys /sys
    rm -f /etc/modprobe.d/* /tmp/.config/vireluce/parport.conf
    rmmod lp plip 2>/dev/null
    cp /tmp/group.boot /etc/group
    drivers
}

scenarios=$(sed -n 's/.*vm\.scenarios=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
for scenario in $scenarios; do
    mark "$scenario"
    case $scenario in
    chase|twoports)
              start lamp ;;
    readback) echo "@@ readback $(run_as lamp /vireluce/port_probe read /dev/parport0)" ;;
    nolp)     start guest || fix_and_again $scenario guest ;;
    lp|plip)  modprobe $scenario
              start lamp || fix_and_again $scenario lamp ;;
    nodriver) rmmod ppdev parport_pc parport
              start lamp || fix_and_again $scenario lamp ;;
    nopc)     rmmod ppdev parport_pc
              start lamp || fix_and_again $scenario lamp ;;
    noppdev)  rmmod ppdev
              start lamp || fix_and_again $scenario lamp ;;
    nonode)   rm /dev/parport0
              start lamp || fix_and_again $scenario lamp ;;
    held)     # Another program holds the port at 0x378 all along.
              run_as lamp /vireluce/port_probe hold /dev/parport0 /tmp/held-done &
              wait_for /proc/sys/dev/parport/parport0/devices/ppdev0
              start lamp
              status=$?
              touch /tmp/held-done
              wait
              (exit $status) ;;
    heldother)
              # Another program holds the other port, parport0, and lets it
              # go once Vireluce has claimed parport1.
              run_as lamp /vireluce/port_probe hold /dev/parport0 /proc/sys/dev/parport/parport1/devices/ppdev1 &
              wait_for /proc/sys/dev/parport/parport0/devices/ppdev0
              start lamp
              status=$?
              wait
              (exit $status) ;;
    unbind)   # The port's driver is unbound while Vireluce chases at 10 ms.
              run_as lamp /vireluce/guest_chase lose /tmp/chasing /tmp/lost 2>/tmp/said &
              chase=$!
              wait_for /tmp/chasing
              echo "$pnp378" > /sys/bus/pnp/drivers/parport_pc/unbind
              touch /tmp/lost
              mark unbound
              wait $chase
              status=$?
              cat /tmp/said
              fix_and_again $scenario lamp ;;
    noproc|nosys)
              umount "/${scenario#no}"
              start lamp || fix_and_again $scenario lamp ;;
    several)  start lamp || fix_and_again $scenario lamp ;;
    bydevice0) start lamp "VB32IO_PARPORT=port=/dev/parport0" ;;
    bydevice1) start lamp "VB32IO_PARPORT=port=parport1" ;;
    byaddress278|byaddresscard)
              mkdir -p /tmp/.config/vireluce
              [ $scenario = byaddress278 ] && echo "port=0x278" >/tmp/.config/vireluce/parport.conf
              [ $scenario = byaddresscard ] && printf '# the card\nport = 0xd000\n' >/tmp/.config/vireluce/parport.conf
              chmod 0755 /tmp/.config /tmp/.config/vireluce
              start lamp ;;
    badaddress) start lamp "VB32IO_PARPORT=port=0xd01g" ;;
    absent)   mkdir -p /tmp/.config/vireluce && echo "port = 0x3bc" >/tmp/.config/vireluce/parport.conf
              start lamp ;;
    fifo)     mkdir -p /tmp/.config/vireluce && mkfifo -m 0644 /tmp/.config/vireluce/parport.conf
              start lamp
              status=$?
              rm /tmp/.config/vireluce/parport.conf
              (exit $status) ;;
    onlycard) # 0x278 unbound: the card is the machine's only port.
              echo "$pnp278" > /sys/bus/pnp/drivers/parport_pc/unbind
              start lamp
              fix_and_again $scenario lamp
              echo "@@ exit $?"
              mark "$scenario-rebind"
              echo "$pnp278" > /sys/bus/pnp/drivers/parport_pc/bind ;;
    cost)     run_as lamp /vireluce/port_probe cost /dev/parport0 4000 ;;
    esac
    echo "@@ exit $?"
    restore
done
mark end
dmesg
poweroff -f
