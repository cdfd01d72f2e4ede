#!/usr/bin/env python3
"""Vireluce read as a screen reader reads it: the real program
(build/bin/vireluce) on the simulated port, on Xvfb with metacity, with a
session bus of the test's own and the accessibility bus on it
(at-spi-bus-launcher, which starts at-spi2-registryd), asked for its tree
over AT-SPI once the reader has said, as Orca does, that a screen reader
runs. The reader here is the test itself, through libatspi (python3-gi and
gir1.2-atspi-2.0), and it uses the program as a blind user would, through
the buttons' actions:

  - the main window, read as a window, and its controls: their roles,
    names, descriptions and access keys, that none is read as a bare sign,
    and the focus that Tab moves round them;
  - the simulated port's eight lamps, D0 to D7, as check boxes that are
    checked while lit, followed through their state changes while the chase
    runs: collected while it runs, judged once it has stopped against the
    writes that the port logged (VB32IO_RECORD), so that no check depends on
    how fast a tick or an event comes;
  - the About dialog's texts as they stand, and Quit.

Usage: test_screen_reader.py BUILD_DIR SOURCE_DIR
"""
import os
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import test_desktop as desktop  # noqa: E402
from test_desktop import Processes, Stop, check, fail, first_line, wait_for, writes  # noqa: E402

TOOLS = {"Xvfb": "xvfb", "xprop": "x11-utils", "xdotool": "xdotool", "metacity": "metacity",
         "dbus-daemon": "dbus-daemon"}
BUS_LAUNCHER = Path("/usr/libexec/at-spi-bus-launcher")
LAMPS = [f"D{line}" for line in range(8)]
# The chase is judged on at least this many lamps lit in turn: more than
# eight, so that it must have come round from D7 to D0.
LAMPS_LIT = 10

# The main window's controls as a screen reader reads them: role (an
# Atspi.Role, by its name: the role's text differs between releases, "push
# button" in at-spi2-core 2.46, "button" in 2.56), name, words that the
# description must hold, and the access key.
CONTROLS = [
    ("TEXT", "Vitesse du chenillard : période en millisecondes", ["millisecondes", "« O ms »"], None),
    ("PUSH_BUTTON", "Plus vite", ["10 ms", "plus vite"], ""),
    ("PUSH_BUTTON", "Moins vite", ["10 ms", "moins vite"], ""),
    ("PUSH_BUTTON", "Démarre", ["Démarre le chenillard", "100 ms"], "Alt+D"),
    ("PUSH_BUTTON", "Stopper", ["Arrête le chenillard"], "Alt+S"),
    ("PUSH_BUTTON", "Information", ["Informations"], ""),
    ("PUSH_BUTTON", "Quitter", ["Ferme Vireluce"], "Alt+Q"),
]
# Where Tab takes the focus from Quitter, where it starts: round once.
TAB_ORDER = ["Information", "Moins vite", "Plus vite", "Stopper", "Démarre",
             "Vitesse du chenillard : période en millisecondes", "Quitter"]
ABOUT_TEXTS = ["Vireluce", "Written by the Vireluce developers", "E-mail: vireluce@example.org", "OK"]


def start_session_bus(processes):
    """A session bus of the test's own; its address."""
    read, write = os.pipe()
    processes.start("session-bus", ["dbus-daemon", "--session", "--nofork", f"--print-address={write}"],
                    env=dict(os.environ), pass_fds=(write,))
    os.close(write)
    address = first_line(read, 20)
    if not address:
        fail("the session bus did not start")
    return address


class Reader:
    """A screen reader's view of one process, through libatspi."""

    def __init__(self, atspi, glib, pid):
        self.Atspi, self.GLib, self.pid = atspi, glib, pid
        self.events = []  # (lamp name, lit) in the order they came
        self.listener = atspi.EventListener.new(self.heard)
        self.listener.register("object:state-changed:checked")

    def heard(self, event):
        if event.source and event.source.get_process_id() == self.pid:
            self.events.append((event.source.get_name(), bool(event.detail1)))

    def pump(self, seconds, until=lambda: False):
        """Takes what the bus brings for up to seconds, or until until() holds."""
        context = self.GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while True:
            while context.pending():
                context.iteration(False)
            if until() or time.monotonic() > deadline:
                return until()
            time.sleep(0.02)

    def application(self):
        desktop_root = self.Atspi.get_desktop(0)
        for i in range(desktop_root.get_child_count()):
            app = desktop_root.get_child_at_index(i)
            if app and app.get_process_id() == self.pid:
                return app
        return None

    def window(self, name, seconds=15):
        def found():
            app = self.application()
            for child in self.children(app) if app else []:
                try:
                    if child.get_name() == name:
                        return child
                except self.GLib.Error:  # a window that has just gone
                    pass
            return None
        result = [None]
        self.pump(seconds, lambda: result.__setitem__(0, found()) or result[0])
        return result[0]

    def children(self, node):
        """node's children; none once it has gone."""
        try:
            found = [node.get_child_at_index(i) for i in range(node.get_child_count())]
        except self.GLib.Error:
            return []
        return [child for child in found if child]

    def showing(self, node):
        """node's descendants that are on screen, depth first."""
        found = []
        for child in self.children(node):
            if child.get_state_set().contains(self.Atspi.StateType.SHOWING):
                found.append(child)
                found += self.showing(child)
        return found

    def has(self, node, state):
        return node.get_state_set().contains(getattr(self.Atspi.StateType, state))

    def is_a(self, node, role):
        return node.get_role() == getattr(self.Atspi.Role, role)

    def text(self, node):
        # To the end, as the text stands when the call comes: a count asked
        # for first may be stale by then.
        return self.Atspi.Text.get_text(node, 0, -1)

    def actions(self, node):
        return {self.Atspi.Action.get_action_name(node, i): self.Atspi.Action.get_key_binding(node, i)
                for i in range(self.Atspi.Action.get_n_actions(node))}

    def press(self, node):
        names = [self.Atspi.Action.get_action_name(node, i) for i in range(self.Atspi.Action.get_n_actions(node))]
        if "Press" not in names:
            fail(f"{node.get_name()!r} offers no Press action: {names}")
        self.Atspi.Action.do_action(node, names.index("Press"))


def judge_chase(events, written):
    """The lamps' state changes against the port's writes: each change is one
    that the lamps can make from what was announced before it, a lamp goes
    off before the next comes on, and the lamps lit follow the writes in
    their order. Returns what is wrong, or nothing."""
    lit = set()
    lit_in_turn = []
    for name, on in events:
        if name not in LAMPS:
            return f"a state change of {name!r}, which is no lamp"
        if (name in lit) == on:
            return f"{name} announced {'lit' if on else 'off'} when it was so already"
        if on:
            if lit:
                return f"{name} announced lit while {sorted(lit)} had not been announced off"
            lit.add(name)
            lit_in_turn.append(name)
        else:
            lit.discard(name)
    values = [value for _, value, _, ok in written if ok]
    position = 0
    for name in lit_in_turn:
        value = 1 << LAMPS.index(name)
        while position < len(values) and values[position] != value:
            position += 1
        if position == len(values):
            return f"{name} announced lit, which no write in that order lit: {lit_in_turn} against {values}"
        position += 1
    return None


def lamp_states(reader, lamps):
    return [reader.has(lamp, "CHECKED") for lamp in lamps]


def run(build, source, scratch, processes):
    runner = desktop.Desktop(build, source, scratch, processes)
    x = runner.start_xvfb()
    runner.start_window_manager(x, "metacity", ["metacity"])
    bus = start_session_bus(processes)
    runtime = scratch / "bus-runtime"
    runtime.mkdir(mode=0o700)
    bus_env = dict(x.env, DBUS_SESSION_BUS_ADDRESS=bus, XDG_RUNTIME_DIR=str(runtime))
    processes.start("at-spi-bus-launcher", [str(BUS_LAUNCHER), "--launch-immediately"], env=bus_env)
    # The reader's own libatspi finds the buses through these.
    os.environ.update(DISPLAY=x.display, DBUS_SESSION_BUS_ADDRESS=bus)
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, Gio, GLib

    # What Orca does as it starts: the toolkits expose their trees once a
    # screen reader is said to run.
    session = Gio.DBusConnection.new_for_address_sync(
        bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    said = wait_for(lambda: try_call(lambda: session.call_sync(
        "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        GLib.Variant("(ssv)", ("org.a11y.Status", "ScreenReaderEnabled", GLib.Variant("b", True))),
        None, Gio.DBusCallFlags.NONE, 5000, None)), 15, step=0.2)
    if not said:
        fail("the accessibility bus did not come up on the session bus")

    record = scratch / "writes"
    program = runner.start_program(x.env, build / "lib/vireluce/simulated", record,
                                   {"DBUS_SESSION_BUS_ADDRESS": bus})
    reader = Reader(Atspi, GLib, program.pid)
    form = reader.window(" Vireluce", 20)
    lamp_window = reader.window(desktop.LAMPS_TITLE)
    if not check(form and lamp_window, "the reader finds the main window and the simulated port's lamps"):
        return

    check(reader.is_a(form, "FRAME") and reader.is_a(lamp_window, "FRAME"),
          f"both are read as windows: {form.get_role_name()}, {lamp_window.get_role_name()}")
    controls = reader.showing(form)
    by_name = {node.get_name(): node for node in controls}
    for role, name, words, key in CONTROLS:
        node = by_name.get(name)
        if not check(node, f"the main window shows a control named {name!r}: {sorted(by_name)}"):
            continue
        description = node.get_description()
        check(reader.is_a(node, role) and all(word in description for word in words),
              f"{name!r} has the role {role} and a description that tells {words}: "
              f"{node.get_role_name()!r}, {description!r}")
        if key is not None:
            check(reader.actions(node).get("Press") == key, f"{name!r} is pressed with {key or 'no key'}: "
                                                           f"{reader.actions(node)}")
    focusable = [node for node in controls if reader.has(node, "FOCUSABLE")]
    unnamed = [(node.get_role_name(), node.get_name()) for node in focusable
               if not any(c.isalpha() for c in node.get_name())]
    check(len(focusable) == len(CONTROLS) and not unnamed,
          f"each of the {len(focusable)} controls that take the focus has a name in words: unnamed {unnamed}")
    display = by_name.get(CONTROLS[0][1])
    if display:
        check(reader.text(display) == "100 ms\n" and reader.has(display, "READ_ONLY"),
              f"the speed display reads what it shows, 100 ms, and cannot be edited: {reader.text(display)!r}")

    # The keyboard alone: each Tab moves the focus that the reader follows.
    focused = lambda: [node.get_name() for node in focusable if reader.has(node, "FOCUSED")]
    # Seen once the window manager has made the window active.
    reader.pump(10, lambda: focused() == ["Quitter"])
    first = focused()
    check(first == ["Quitter"], f"the focus starts on Quitter: {first}")
    x.activate(runner_window(x))
    visited = []
    for name in TAB_ORDER:
        x.key("Tab")
        reader.pump(5, lambda: focused() == [name])
        visited += focused()
    check(visited == TAB_ORDER, f"Tab takes the focus round {TAB_ORDER}: {visited}")

    lamps = reader.children(lamp_window)
    check([lamp.get_name() for lamp in lamps] == LAMPS
          and all(reader.is_a(lamp, "CHECK_BOX") and reader.has(lamp, "READ_ONLY") for lamp in lamps),
          f"the lamps are read-only check boxes named {LAMPS}: "
          f"{[(lamp.get_name(), lamp.get_role_name()) for lamp in lamps]}")
    check(lamp_states(reader, lamps) == [False] * 8, f"all lamps are off after start-up: {lamp_states(reader, lamps)}")
    if "Démarre" not in by_name or "Stopper" not in by_name or len(lamps) != 8:
        fail("the chase cannot be followed without Start, Stop and the lamps")

    # The chase, followed by ear: its state changes collected while it
    # runs, judged once it has stopped.
    reader.press(by_name["Démarre"])
    lit_enough = reader.pump(30, lambda: sum(on for _, on in reader.events) >= LAMPS_LIT)
    reader.press(by_name["Stopper"])
    stopped = reader.pump(10, lambda: reader.text(display) == "O ms")
    check(lit_enough and stopped, f"Start, then {LAMPS_LIT} lamps lit in turn, then Stop: "
                                  f"{sum(on for _, on in reader.events)} lit, the display reads {reader.text(display)!r}")
    written = writes(record)
    last = written[-1][1] if written else None
    shown = [bool(last is not None and last & (1 << line)) for line in range(8)]
    # Once stopped, the port writes no more; the lamps and their events
    # catch up with its last write.
    reader.pump(10, lambda: lamp_states(reader, lamps) == shown and announced(reader.events) == shown)
    check(lamp_states(reader, lamps) == shown and sum(shown) == 1,
          f"stopped, the lamp of the last write ({last}) is checked and no other: {lamp_states(reader, lamps)}")
    check(announced(reader.events) == shown,
          f"the state changes heard end on that lamp alone: {announced(reader.events)}")
    wrong = judge_chase(reader.events, written[1:])
    check(not wrong, f"the lamps' state changes follow the chase: {wrong or 'each off, then the next on'} "
                     f"({len(reader.events)} changes, {len(written) - 1} writes)")

    # About: its texts read as they stand.
    reader.press(by_name["Information"])
    about = reader.window(" Informations")
    if check(about and reader.is_a(about, "DIALOG"), "Information opens the About dialog, read as a dialog"):
        texts = [node.get_name() for node in reader.showing(about)]
        check(all(text in texts for text in ABOUT_TEXTS), f"About reads {ABOUT_TEXTS}: {texts}")
        ok = next((node for node in reader.showing(about) if node.get_name() == "OK"), None)
        if ok:
            reader.press(ok)
            check(reader.pump(10, lambda: not reader.window(" Informations", 0)), "OK closes the About dialog")

    reader.press(by_name["Quitter"])
    check(runner.ended(program) == 0, "Quitter ends the program with status 0")
    # The display answered "O ms" only once Stop had returned, the tick in
    # flight done: from then on, through About and Quit, nothing is written.
    check(len(writes(record)) == len(written), f"no write once the display read O ms: "
                                               f"{len(writes(record)) - len(written)} after")
    err = program.log.read_text(errors="replace")
    check(not err.strip(), f"nothing said on stderr: {err.strip()!r}")


def runner_window(x):
    """The main window on the X server, for the keys."""
    return x.find(" Vireluce") or fail("the main window is not on the X server")


def announced(events):
    """Which lamps the state changes heard leave lit, D0 first."""
    lit = [False] * 8
    for name, on in events:
        if name in LAMPS:
            lit[LAMPS.index(name)] = on
    return lit


def try_call(call):
    try:
        call()
        return True
    except Exception:  # the bus launcher may not have its name yet
        return False


def main():
    build, source = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    desktop.scenario = "screen reader"
    for tool, package in TOOLS.items():
        if not shutil.which(tool):
            desktop.say(f"FAILED: {tool} is missing (Debian package {package}): run scripts/setup desktop")
            return 1
    if not BUS_LAUNCHER.exists():
        desktop.say(f"FAILED: {BUS_LAUNCHER} is missing (Debian package at-spi2-core): run scripts/setup desktop")
        return 1
    try:
        import gi
        gi.require_version("Atspi", "2.0")
    except (ImportError, ValueError):
        desktop.say("FAILED: libatspi's Python binding is missing (Debian packages python3-gi and "
                    "gir1.2-atspi-2.0, for /usr/bin/python3): run scripts/setup desktop")
        return 1
    # Whether the tree is there must be the reader's doing, not the caller's.
    os.environ.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="vireluce-reader-") as scratch:
        processes = Processes(Path(scratch))
        try:
            run(build, source, Path(scratch), processes)
        except Stop as stop:
            desktop.failures.append(str(stop))
            desktop.say(f"FAIL {stop}")
        finally:
            processes.stop_all()
            if desktop.failures:
                for log in sorted(Path(scratch).glob("*.log")):
                    desktop.say(f"--- {log.name}\n{log.read_text(errors='replace')[-3000:]}")
    if desktop.failures:
        desktop.say(f"FAILED: {len(desktop.failures)} check(s)")
        return 1
    desktop.say("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
