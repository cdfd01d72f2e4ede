#!/bin/sh
# /init of the test machine: loads the kernel's parallel-port drivers, gives
# /dev/parport0 the owner and mode that udev gives it, then runs each
# scenario named on the kernel command line (vm.scenarios=a,b,...) and
# marks its start and end on the console for the host to read.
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
chown root:lp /dev/parport0
chmod 0660 /dev/parport0
echo "@@ base $(cat /proc/sys/dev/parport/parport0/base-addr 2>&1)"

run_as() {
    user=$1; shift
    su "$user" -s /bin/sh -c "export QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=/qtplugins \
        XDG_RUNTIME_DIR=/tmp/xdg HOME=/tmp LD_LIBRARY_PATH=/vireluce/hardware; $*"
}

mark() {
    sleep 0.3  # keeps the port writes of one phase apart from the next
    echo "@@ phase $1"
    sleep 0.3
}

scenarios=$(sed -n 's/.*vm\.scenarios=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
for scenario in $scenarios; do
    mark "$scenario"
    case $scenario in
    chase)    run_as lamp /vireluce/guest_chase ;;
    readback) echo "@@ readback $(run_as lamp /vireluce/port_probe read)" ;;
    nolp)     run_as guest /vireluce/guest_chase ;;
    noport)   run_as lamp /vireluce/guest_chase ;;
    lp)       insmod /modules/lp.ko
              run_as lamp /vireluce/guest_chase
              status=$?
              rmmod lp
              (exit $status) ;;
    held)     run_as lamp /vireluce/port_probe hold 3 &
              sleep 0.5
              run_as lamp /vireluce/guest_chase
              status=$?
              wait
              (exit $status) ;;
    cost)     echo "@@ cost $(run_as lamp /vireluce/port_probe cost 20000)" ;;
    esac
    echo "@@ exit $?"
done
mark end
poweroff -f
