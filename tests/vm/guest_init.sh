#!/bin/sh
# /init of the test machine: loads the kernel's parallel-port drivers, gives
# the ppdev devices the owner and mode that udev gives them, then runs each
# scenario named on the kernel command line (vm.scenarios=a,b,...). Each
# scenario is marked on the console by name, and in qemu's trace of port
# writes by its number on the debug port, so that the host can tell which
# writes belong to which scenario.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mkdir -p /tmp/xdg && chmod 0777 /tmp/xdg
insmod /modules/parport.ko
insmod /modules/parport_pc.ko
insmod /modules/ppdev.ko
i=0
while [ ! -e /dev/parport0 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
for device in /dev/parport*; do
    chown root:lp "$device"
    chmod 0660 "$device"
done
for port in /proc/sys/dev/parport/parport*; do
    echo "@@ base ${port##*/} $(cat "$port/base-addr" 2>&1)"
done

# The port at 0x378 as a plug-and-play device of the firmware's, which its
# driver can be unbound from.
pnp378=
for device in /sys/bus/pnp/devices/*; do
    grep -q "io 0x378-" "$device/resources" 2>/dev/null && pnp378=${device##*/}
done

ENVIRONMENT="export QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=/qtplugins XDG_RUNTIME_DIR=/tmp/xdg \
HOME=/tmp LD_LIBRARY_PATH=/vireluce/hardware;"

run_as() {
    user=$1; shift
    su "$user" -s /bin/sh -c "$ENVIRONMENT $*"
}

# Waits up to 30 s for a file to appear.
wait_for() {
    i=0
    while [ ! -e "$1" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
}

marks=0
mark() {
    marks=$((marks + 1))
    echo "@@ phase $1"
    /vireluce/port_probe mark $marks
}

scenarios=$(sed -n 's/.*vm\.scenarios=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
for scenario in $scenarios; do
    mark "$scenario"
    case $scenario in
    chase|twoports)
              run_as lamp /vireluce/guest_chase ;;
    readback) echo "@@ readback $(run_as lamp /vireluce/port_probe read /dev/parport0)" ;;
    nolp)     run_as guest /vireluce/guest_chase ;;
    noport)   run_as lamp /vireluce/guest_chase ;;
    lp)       insmod /modules/lp.ko
              run_as lamp /vireluce/guest_chase
              status=$?
              rmmod lp
              (exit $status) ;;
    held)     # Another program holds the port at 0x378 all along.
              run_as lamp /vireluce/port_probe hold /dev/parport0 /tmp/held-done &
              wait_for /proc/sys/dev/parport/parport0/devices/ppdev0
              run_as lamp /vireluce/guest_chase
              status=$?
              touch /tmp/held-done
              wait
              (exit $status) ;;
    heldother)
              # Another program holds the other port, parport0, and lets it
              # go once Vireluce has claimed parport1.
              run_as lamp /vireluce/port_probe hold /dev/parport0 /proc/sys/dev/parport/parport1/devices/ppdev1 &
              wait_for /proc/sys/dev/parport/parport0/devices/ppdev0
              run_as lamp /vireluce/guest_chase
              status=$?
              wait
              (exit $status) ;;
    unbind)   # The port's driver is unbound while Vireluce chases at 10 ms.
              run_as lamp /vireluce/guest_chase lose /tmp/chasing /tmp/lost &
              chase=$!
              wait_for /tmp/chasing
              echo "$pnp378" > /sys/bus/pnp/drivers/parport_pc/unbind
              touch /tmp/lost
              mark unbound
              wait $chase ;;
    noproc)   # /proc unmounted for Vireluce alone, in a mount namespace of its own.
              unshare -m sh -c 'umount /proc && exec "$@"' sh \
                  su lamp -s /bin/sh -c "$ENVIRONMENT /vireluce/guest_chase" ;;
    cost)     run_as lamp /vireluce/port_probe cost /dev/parport0 4000 ;;
    esac
    echo "@@ exit $?"
done
mark end
poweroff -f
