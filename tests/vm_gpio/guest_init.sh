#!/bin/sh
# /init of the GPIO test machine: gives /dev/gpiochip0 (the PL061's eight
# lines) to group gpio as a udev rule would, then runs each scenario named
# on the kernel command line (vm.scenarios=a,b,...) and marks its start and
# end on the console for the host to read.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
chown root:gpio /dev/gpiochip0
chmod 0660 /dev/gpiochip0
echo "@@ chip $(cat /sys/bus/gpio/devices/gpiochip0/of_node/compatible 2>&1 | tr '\0' ' ')"
# From here the console carries the scenarios' lines alone: a kernel message
# printed meanwhile (a chip unbound while in use) would land inside one. The
# kernel's log follows the last phase.
echo 1 >/proc/sys/kernel/printk

# The chase names the chip by its label and its lines out of order (D0 on
# line 5, D1 on line 2 ...: the host's CHASE_LINES), the file cases name it
# by name and by path.
chase_config='chip=9030000.pl061; lines=5,2,7,0,3,6,1,4'
mkdir -p /tmp/lamp/vireluce
chown -R lamp /tmp/lamp

run_as() {
    user=$1; shift
    su "$user" -s /bin/sh -c "export HOME=/tmp XDG_CONFIG_HOME=/tmp/$user LD_LIBRARY_PATH=/vireluce/gpio; $*"
}

# Vireluce itself, offscreen, driven by its test driver; its messages (the
# lines that begin with "vireluce:") go to the console marked as errors.
program() {
    run_as lamp "VB32IO_GPIO='$1' QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=/qtplugins XDG_RUNTIME_DIR=/tmp/lamp /vireluce/guest_chase paces" 2>/tmp/program.err
    status=$?
    sed -n 's/^vireluce: /@@ error /p' /tmp/program.err
    return $status
}

mark() {
    sleep 0.3  # keeps the line changes of one phase apart from the next
    echo "@@ phase $1"
    sleep 0.3
}

scenarios=$(sed -n 's/.*vm\.scenarios=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
for scenario in $scenarios; do
    mark "$scenario"
    case $scenario in
    chase)    run_as lamp "VB32IO_GPIO='$chase_config' /vireluce/guest_gpio 9" ;;
    kept)     sleep 0.5
              echo "@@ readback $(run_as lamp /vireluce/gpio_probe read /dev/gpiochip0)" ;;
    norights) run_as guest "VB32IO_GPIO='$chase_config' /vireluce/guest_gpio 9" ;;
    nochip)   run_as lamp "VB32IO_GPIO='chip=pinctrl-rp1; lines=0,1,2,3,4,5,6,7' /vireluce/guest_gpio 9" ;;
    noline)   printf 'chip = gpiochip0\nlines = 0 1 2 3 4 5 6 GPIO17\n' > /tmp/lamp/vireluce/gpio.conf
              run_as lamp /vireluce/guest_gpio 9 >/tmp/noline.out
              status=$?
              cat /tmp/noline.out
              (exit $status) ;;
    # The command that lists the lines, as the message gave it.
    listlines) command=$(sed -n 's/.*; \(gpioinfo [^;()]*\) lists its lines.*/\1/p' /tmp/noline.out)
              echo "@@ command $command"
              run_as lamp "${command:-false}" ;;
    # The held line comes late, after six that must not be driven.
    busy)     printf 'chip = /dev/gpiochip0\nlines = 0 1 2 3 4 6 5 7\n' > /tmp/lamp/vireluce/gpio.conf
              run_as lamp /vireluce/gpio_probe hold /dev/gpiochip0 5 2 lamp-test &
              sleep 0.5
              run_as lamp /vireluce/guest_gpio 9
              status=$?
              wait
              (exit $status) ;;
    # The kernel itself holds the last line, through its sysfs interface.
    # Its export and unexport touch the PL061's registers, so the phase
    # judged, busykernel, is marked in between.
    kernelheld) printf 'chip = gpiochip0\nlines = 0 1 2 3 4 5 6 7\n' > /tmp/lamp/vireluce/gpio.conf
              for chip in /sys/class/gpio/gpiochip*; do
                  [ "$(cat "$chip/label")" = 9030000.pl061 ] && line=$(($(cat "$chip/base") + 7))
              done
              echo "$line" > /sys/class/gpio/export
              mark busykernel
              run_as lamp /vireluce/guest_gpio 9
              echo "@@ exit $?"
              mark kernelfreed
              echo "$line" > /sys/class/gpio/unexport ;;
    port)     run_as lamp "VB32IO_GPIO='$chase_config' /vireluce/guest_gpio 9 632" ;;
    gone)     run_as lamp "VB32IO_GPIO='$chase_config' /vireluce/guest_gpio 40" &
              sleep 1
              echo 9030000.pl061 > /sys/bus/amba/drivers/pl061_gpio/unbind
              wait $! ;;
    program)  program "$chase_config" ;;
    programkept) sleep 0.5
              echo "@@ readback $(run_as lamp /vireluce/gpio_probe read /dev/gpiochip0)" ;;
    programbad) program 'chip=9030000.pl061; lines=0,1,2' ;;
    esac
    echo "@@ exit $?"
done
mark end
dmesg
poweroff -f
