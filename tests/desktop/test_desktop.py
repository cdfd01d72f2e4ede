#!/usr/bin/env python3
"""Vireluce on real desktops: the real program (build/bin/vireluce) on an X
server with a real window manager, and under a Wayland compositor, measured
from outside as a user sees it, with the X tools xprop, xwininfo and xdotool.

  metacity  Xvfb with metacity, which honours the window hints as GNOME's
            window manager does: the main window's place, size and allowed
            actions, the About dialog centred with its frame, Alt+S at 10 ms
            against the recording port's timestamps, the message box of a
            port failure, and the simulated port's lamp panel.
  openbox   Xvfb with openbox set to draw dialogs without decorations, so
            that the dialog's frame is not the main window's: About centred
            with its own frame.
  weston    weston, headless, with XWayland: with both displays the program
            is an X client on the XWayland display; with Wayland alone it
            runs there, says so once, and its app id is the desktop file's.

Usage: test_desktop.py BUILD_DIR SOURCE_DIR QT_PLUGIN_DIR SCENARIO
"""
import ctypes
import ctypes.util
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SCREEN = (1024, 768)
# The main window's client area, in pixels (twips / 15), and the widgets
# clicked, by their centres in the client area.
FORM = (240, 114, 298, 105)
COMMAND3 = (16 + 56, 64 + 12)
CMDPLUS = (256 + 12, 16 + 12)
ABOUT_SIZE = (368, 119)
# The simulated port's lamp window.
LAMPS_TITLE = "Port 0x378"
NO_MINIMISE_OR_MAXIMISE = {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                           "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}
TOOLS = {"Xvfb": "xvfb", "xprop": "x11-utils", "xwininfo": "x11-utils", "xdotool": "xdotool"}
SCENARIO_TOOLS = {"metacity": {"metacity": "metacity"}, "openbox": {"openbox": "openbox"},
                  "weston": {"weston": "weston", "Xwayland": "xwayland"}}

scenario = "?"
failures = []


def say(line):
    print(f"desktop test ({scenario}): {line}", flush=True)


def check(ok, what):
    say(f"{'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        failures.append(what)
    return ok


class Stop(Exception):
    """A step that the rest cannot do without failed."""


def fail(why):
    raise Stop(why)


class Processes:
    """Everything the test starts, ended in reverse order however it ends."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.running = []

    def start(self, name, command, env, **options):
        log = open(self.scratch / f"{name}.log", "wb")
        process = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, **options)
        process.log = self.scratch / f"{name}.log"
        self.running.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)

    def stop_all(self):
        for process in reversed(list(self.running)):
            self.stop(process)


def wait_for(condition, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while True:
        result = condition()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(step)


class X:
    """One X display, seen through the X tools."""

    def __init__(self, display):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)

    def run(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=20).stdout

    def windows(self, title):
        out = self.run("xdotool", "search", "--name", f"^{re.escape(title)}$")
        return [int(w) for w in out.split()]

    def find(self, title, seconds=15, where=lambda w: True):
        found = wait_for(lambda: [w for w in self.windows(title) if where(w) and self.viewable(w)], seconds)
        return found[0] if found else None

    def prop(self, window, name):
        out = self.run("xprop", "-id", str(window), name)
        return out.split("=", 1)[1].strip() if "=" in out else ""

    def atoms(self, window, name):
        return {a.strip() for a in self.prop(window, name).split(",") if a.strip()}

    def cardinals(self, window, name):
        return [int(n) for n in re.findall(r"\d+", self.prop(window, name))]

    def strings(self, window, name):
        return re.findall(r'"([^"]*)"', self.prop(window, name))

    def window_prop(self, window, name):
        found = re.search(r"window id # (0x[0-9a-f]+)", self.run("xprop", "-id", str(window), name))
        return int(found.group(1), 16) if found else None

    def size_hints(self, window):
        text = self.run("xprop", "-id", str(window), "WM_NORMAL_HINTS")
        sizes = {}
        for kind in ("minimum", "maximum"):
            found = re.search(rf"program specified {kind} size: (\d+) by (\d+)", text)
            sizes[kind] = (int(found.group(1)), int(found.group(2))) if found else None
        return sizes

    def geometry(self, window):
        """The client area: its place on the screen and its size."""
        text = self.run("xwininfo", "-id", str(window))
        number = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", text).group(1)) if key in text else None
        return (number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"))

    def viewable(self, window):
        return "IsViewable" in self.run("xwininfo", "-id", str(window))

    def outer(self, window):
        """The whole window, frame included: the client area grown by the frame
        the window manager says it drew (_NET_FRAME_EXTENTS: left, right, top, bottom)."""
        x, y, width, height = self.geometry(window)
        left, right, top, bottom = (self.cardinals(window, "_NET_FRAME_EXTENTS") + [0, 0, 0, 0])[:4]
        return (x - left, y - top, width + left + right, height + top + bottom)

    def click(self, x, y):
        self.run("xdotool", "mousemove", str(x), str(y), "click", "1")

    def key(self, keys):
        self.run("xdotool", "key", keys)

    def activate(self, window):
        self.run("xdotool", "windowactivate", "--sync", str(window))

    def close_request(self, window):
        """Sends WM_DELETE_WINDOW to the window, the request a window manager
        sends when the user closes it (xdotool's windowclose destroys instead)."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                        ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        connection = xlib.XOpenDisplay(self.display.encode())
        if not connection:
            raise RuntimeError(f"cannot open {self.display}")
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        xlib.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
        xlib.XSync(connection, 0)
        xlib.XCloseDisplay(connection)


def first_line(read, seconds):
    """The first line that a process writes into the pipe read, without its
    end, waiting for it at most seconds; None if none came. Closes read."""
    answer = b""
    deadline = time.monotonic() + seconds
    while not answer.endswith(b"\n") and select.select([read], [], [], max(0, deadline - time.monotonic()))[0]:
        chunk = os.read(read, 256)
        if not chunk:
            break
        answer += chunk
    os.close(read)
    return answer.decode(errors="replace").strip() if answer.endswith(b"\n") else None


def centred_edge(screen, outer):
    # The program's rule: (screen - outer) / 2 in twips, 15 to the pixel,
    # then whole pixels with a half going to the even side.
    return round((screen * 15 - outer * 15) / 2 / 15)


def writes(record):
    """The recording port's log: (port, value, CLOCK_MONOTONIC ns, reached)."""
    if not record.exists():
        return []
    rows = [line.split() for line in record.read_text().splitlines()]
    return [(int(p), int(v), int(ns), ok == "ok") for p, v, ns, ok in rows]


def described(log):
    return " ".join(f"{v}{'' if ok else '!'}" for _, v, _, ok in log)


class Desktop:
    def __init__(self, build, source, scratch, processes):
        self.build, self.source, self.scratch, self.processes = build, source, scratch, processes
        self.runs = 0
        entries = {f: f.read_text() for f in sorted((source / "packaging").glob("*.desktop"))}
        key = lambda text, name: (re.findall(rf"^{name}=(.*)$", text, re.M) or [None])[0]
        self.wm_classes = {f.name: key(text, "StartupWMClass") for f, text in entries.items()}
        # The app id is the name of the desktop file that starts the program itself.
        self.app_id = next((f.stem for f, text in entries.items() if key(text, "Exec") == "vireluce"), None)

    def start_xvfb(self, screen=SCREEN):
        read, write = os.pipe()
        # -noreset: by default the server resets when its last client goes,
        # and a client that connects meanwhile is refused ("Unable to open X
        # display"): the polls below come and go while the window manager
        # starts.
        server = self.processes.start("xvfb", ["Xvfb", "-displayfd", str(write), "-screen", "0",
                                      f"{screen[0]}x{screen[1]}x24", "-nolisten", "tcp", "-noreset"],
                             env=dict(os.environ), pass_fds=(write,))
        os.close(write)
        # The number, then a line end: closing before the line end would
        # make Xvfb fail writing it.
        number = first_line(read, 30)
        if number is None:
            fail("Xvfb did not start")
        x = X(f":{number}")
        x.server = server
        return x

    def start_window_manager(self, x, name, command):
        manager = self.processes.start(name, command, env=x.env)
        if not wait_for(lambda: "window id" in x.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 15):
            said = lambda p: ("running" if p.poll() is None else f"ended with status {p.returncode}") + \
                f", its output {p.log.read_text(errors='replace')[-2000:]!r}"
            fail(f"{name} did not start on {x.display} within 15 s: {name} {said(manager)}; Xvfb {said(x.server)}")

    def start_program(self, env, library_dir, record=None, extra=None):
        self.runs += 1
        runtime = self.scratch / f"runtime-{self.runs}"
        runtime.mkdir(mode=0o700)
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY", "XDG_SESSION_TYPE",
                                    "VB32IO_FAIL_AFTER", "VB32IO_RECORD", "LD_LIBRARY_PATH")
                       # The desktop's own settings: those of the test's choosing only.
                       and not k.startswith(("QT_QPA_PLATFORMTHEME", "QT_STYLE", "QT_SCALE", "QT_SCREEN",
                                             "QT_FONT_DPI", "QT_ENABLE_HIGHDPI", "QT_WAYLAND"))}
        environment.update(XDG_RUNTIME_DIR=str(runtime), LD_LIBRARY_PATH=str(library_dir))
        environment.update({k: v for k, v in env.items() if k in ("DISPLAY", "WAYLAND_DISPLAY")})
        if record:
            environment["VB32IO_RECORD"] = str(record)
        environment.update(extra or {})
        # A cross build's program runs under its emulator (qemu's user mode).
        emulator = shlex.split(os.environ.get("VIRELUCE_TEST_EMULATOR", ""))
        return self.processes.start(f"vireluce-{self.runs}", [*emulator, str(self.build / "bin/vireluce")],
                                    env=environment)

    def ended(self, program, seconds=10):
        try:
            return program.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def check_class(self, x, window):
        wm_class = x.strings(window, "WM_CLASS")
        for name, startup in self.wm_classes.items():
            check(len(wm_class) == 2 and startup == wm_class[1],
                  f"the window's class {wm_class} is StartupWMClass={startup} of {name}")

    def check_about_centred(self, x, form):
        x.activate(form)
        x.click(FORM[0] + COMMAND3[0], FORM[1] + COMMAND3[1])
        about = x.find(" Informations")
        if not check(about, "Information opens the About dialog"):
            return None
        outer = x.outer(about)
        check(x.geometry(about)[2:] == ABOUT_SIZE, f"About's client area is {ABOUT_SIZE}: {x.geometry(about)[2:]}")
        wanted = (centred_edge(SCREEN[0], outer[2]), centred_edge(SCREEN[1], outer[3]))
        check(outer[:2] == wanted,
              f"About's whole window {outer} (frame {x.cardinals(about, '_NET_FRAME_EXTENTS')}) "
              f"is centred on the {SCREEN[0]} x {SCREEN[1]} screen at {wanted}")
        return about

    def close_about(self, x, about):
        x.activate(about)
        x.key("Return")
        check(wait_for(lambda: not x.viewable(about), 5), "Enter closes the About dialog")

    def metacity(self):
        x = self.start_xvfb()
        self.start_window_manager(x, "metacity", ["metacity"])
        record = self.scratch / "writes"
        program = self.start_program(x.env, self.build / "vb32io/recording", record)
        form = x.find(" Vireluce")
        if not check(form, "the main window shows"):
            return
        check(x.geometry(form) == FORM, f"its client area lies at {FORM[:2]}, {FORM[2]} x {FORM[3]}: {x.geometry(form)}")
        hints = x.size_hints(form)
        check(hints["minimum"] == hints["maximum"] == FORM[2:], f"its size is fixed: {hints}")
        x.run("xdotool", "windowsize", str(form), "400", "300")
        time.sleep(0.3)
        check(x.geometry(form)[2:] == FORM[2:], f"a request for 400 x 300 leaves it {x.geometry(form)[2:]}")
        actions = x.atoms(form, "_NET_WM_ALLOWED_ACTIONS")
        check("_NET_WM_ACTION_CLOSE" in actions and not actions & NO_MINIMISE_OR_MAXIMISE,
              f"the window manager offers close, but neither minimise, maximise nor resize: {sorted(actions)}")
        self.check_class(x, form)

        about = self.check_about_centred(x, form)
        if about:
            actions = x.atoms(about, "_NET_WM_ALLOWED_ACTIONS")
            check("_NET_WM_ACTION_CLOSE" in actions and not actions & NO_MINIMISE_OR_MAXIMISE,
                  f"About: close, no minimise, maximise or resize: {sorted(actions)}")
            hints = x.size_hints(about)
            check(hints["minimum"] == hints["maximum"] == ABOUT_SIZE, f"About's size is fixed: {hints}")
            self.close_about(x, about)

        self.stop_at_ten_milliseconds(x, form, record)
        x.activate(form)
        x.key("alt+q")
        check(self.ended(program) == 0, "Alt+Q ends the program with status 0")
        err = program.log.read_text(errors="replace")
        check("vireluce:" not in err, f"nothing to say on stderr on X11: {err.strip()!r}")

        self.message_boxes(x)
        self.lamp_panel(x)

    def stop_at_ten_milliseconds(self, x, form, record):
        x.activate(form)
        for _ in range(9):
            x.click(FORM[0] + CMDPLUS[0], FORM[1] + CMDPLUS[1])
        # Ten writes after the clicks, however long a busy machine takes
        # over them: their pace is no measure of the period there.
        clicked = time.monotonic_ns()
        after = lambda: [w for w in writes(record) if w[2] > clicked]
        wait_for(lambda: len(after()) >= 10, 20)
        check(len(after()) >= 10, f"nine clicks of + keep the chase going: {len(after())} writes after them")
        # Each key press sets the window's user time as the program takes it:
        # the second change after Alt+S is seen once S has been handled.
        user_time_window = x.window_prop(form, "_NET_WM_USER_TIME_WINDOW") or form
        spy = subprocess.Popen(["xprop", "-spy", "-id", str(user_time_window), "_NET_WM_USER_TIME"],
                               env=x.env, stdout=subprocess.PIPE)
        try:
            pending = [b""]

            def line(seconds=5):
                # Straight from the pipe: a buffered reader would hide lines from select().
                deadline = time.monotonic() + seconds
                while b"\n" not in pending[0]:
                    if not select.select([spy.stdout], [], [], max(0, deadline - time.monotonic()))[0]:
                        return ""
                    chunk = os.read(spy.stdout.fileno(), 4096)
                    if not chunk:
                        return ""
                    pending[0] += chunk
                first, pending[0] = pending[0].split(b"\n", 1)
                return first.decode() + "\n"
            line()  # the value before any key
            # xprop may start watching only after it has printed: Shift, which
            # does nothing here, until a change is seen, then let it settle.
            listening = False
            for _ in range(25):
                x.key("shift")
                if line(0.2):
                    listening = True
                    break
            while line(0.3):
                pass
            sent = time.monotonic_ns()
            x.key("alt+s")
            taken = listening and line() and line()
            handled = time.monotonic_ns()
        finally:
            spy.terminate()
            spy.wait()
        if not check(taken, "the program takes Alt+S"):
            return
        time.sleep(0.4)
        log = writes(record)
        between = [w for w in log if sent < w[2] <= handled]
        late = [w for w in log if w[2] > handled]
        check(not late, f"no write once Alt+S was handled: {len(late)} after it "
                        f"({len(between)} between sending the key and its handling, "
                        f"{(handled - sent) / 1e6:.1f} ms)")

    def message_boxes(self, x):
        # Where windows can be seen, a port failure is told in a message box;
        # the program ends with status 1 once it is answered.
        program = self.start_program(x.env, self.build / "tests/no_out32")
        box = x.find(" Vireluce", where=lambda w: "_NET_WM_WINDOW_TYPE_DIALOG" in x.atoms(w, "_NET_WM_WINDOW_TYPE"))
        check(box, "with a port library that has no Out32, a message box shows")
        err = program.log.read_text(errors="replace")
        check(program.poll() is None and re.search(r"^vireluce: the port library \S+ has no routine Out32", err, re.M),
              f"the program waits for it to be answered, its line on stderr: {err.strip()!r}")
        if box:
            x.activate(box)
            x.key("Return")
        check(self.ended(program) == 1, "answered, the program ends with status 1")

        record = self.scratch / "failing-writes"
        program = self.start_program(x.env, self.build / "vb32io/recording", record, {"VB32IO_FAIL_AFTER": "3"})
        form = x.find(" Vireluce")
        if form:
            x.activate(form)
            x.key("alt+d")
        box = x.find(" Vireluce", where=lambda w: "_NET_WM_WINDOW_TYPE_DIALOG" in x.atoms(w, "_NET_WM_WINDOW_TYPE"))
        check(box, "a port lost in mid-run: a message box shows")
        at_box = described(writes(record))
        time.sleep(0.5)
        check(at_box == "0 1 2 4!" and described(writes(record)) == at_box,
              f"the chase stopped at the failed write, nothing written while the box is open: {at_box}")
        if box:
            x.activate(box)
            x.key("Return")
        check(self.ended(program) == 1, "answered, the program ends with status 1")
        check(described(writes(record)) == "0 1 2 4!", f"nothing written after: {described(writes(record))}")

    def lamp_panel(self, x):
        program = self.start_program(x.env, self.build / "lib/vireluce/simulated")
        lamps = x.find(LAMPS_TITLE)
        form = x.find(" Vireluce")
        if not check(lamps and form, "the simulated port shows its lamps beside the main window"):
            return
        actions = x.atoms(lamps, "_NET_WM_ALLOWED_ACTIONS")
        check(actions and "_NET_WM_ACTION_CLOSE" not in actions,
              f"the window manager offers no close action on the lamps: {sorted(actions)}")
        x.close_request(lamps)
        time.sleep(0.5)
        check(x.viewable(lamps) and program.poll() is None, "a close request leaves the lamps shown")
        x.activate(form)
        x.key("alt+q")
        check(self.ended(program) == 0, "Alt+Q ends the program with status 0")
        check(not x.windows(LAMPS_TITLE), "the lamps go with it")

    def openbox(self):
        x = self.start_xvfb()
        config = self.scratch / "rc.xml"
        config.write_text("""<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <applications>
    <application type="dialog"><decor>no</decor></application>
  </applications>
</openbox_config>
""")
        self.start_window_manager(x, "openbox", ["openbox", "--config-file", str(config)])
        program = self.start_program(x.env, self.build / "vb32io/recording")
        form = x.find(" Vireluce")
        if not check(form, "the main window shows"):
            return
        check(x.geometry(form) == FORM, f"its client area lies at {FORM[:2]}, {FORM[2]} x {FORM[3]}: {x.geometry(form)}")
        about = self.check_about_centred(x, form)
        if about:
            frames = (x.cardinals(form, "_NET_FRAME_EXTENTS"), x.cardinals(about, "_NET_FRAME_EXTENTS"))
            check(frames[0] != frames[1], f"openbox frames the dialog unlike the main window: {frames[1]} against {frames[0]}")
            self.close_about(x, about)
        x.activate(form)
        x.key("alt+q")
        check(self.ended(program) == 0, "Alt+Q ends the program with status 0")

    def weston(self, plugin_dir):
        runtime = self.scratch / "weston-runtime"
        runtime.mkdir(mode=0o700)
        socket = "vireluce-test"
        log = self.scratch / "weston-own.log"
        env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.processes.start("weston", ["weston", "--backend=headless-backend.so", f"--socket={socket}",
                                        "--xwayland", f"--log={log}", "--idle-time=0"], env=env)
        listening = wait_for(lambda: log.exists() and re.search(r"xserver listening on display (:\d+)", log.read_text()), 20)
        if not listening or not (runtime / socket).exists():
            fail(f"weston did not start with XWayland: {log.read_text() if log.exists() else 'no log'}")
        display = listening.group(1)
        say(f"weston is up, XWayland on {display}")
        x = X(display)
        x.env["XDG_RUNTIME_DIR"] = str(runtime)

        # Both displays: X11, through XWayland.
        program = self.start_program({"WAYLAND_DISPLAY": socket, "DISPLAY": display},
                                     self.build / "vb32io/recording", extra={"XDG_RUNTIME_DIR": str(runtime)})
        form = x.find(" Vireluce", seconds=20)
        check(form and x.cardinals(form, "_NET_WM_PID") == [program.pid],
              f"with both displays the main window is an X client on the XWayland display {display}")
        if form:
            self.check_class(x, form)
        self.processes.stop(program)
        err = program.log.read_text(errors="replace")
        check("Wayland" not in err, f"and nothing is said about Wayland: {err.strip()!r}")

        # Wayland alone.
        if not (plugin_dir / "platforms/libqwayland-generic.so").exists():
            fail("Qt's Wayland platform plugin is missing (Debian package qt6-wayland): run scripts/setup desktop")
        program = self.start_program({"WAYLAND_DISPLAY": socket}, self.build / "vb32io/recording",
                                     extra={"XDG_RUNTIME_DIR": str(runtime), "WAYLAND_DEBUG": "client"})
        # libwayland's debug lines name an object as interface@id, or
        # interface#id from 1.23 on (Debian 13).
        app_id = wait_for(lambda: re.search(r'xdg_toplevel[@#]\d+\.set_app_id\("([^"]*)"\)',
                                            program.log.read_text(errors="replace")), 20)
        time.sleep(0.5)
        self.processes.stop(program)
        err = program.log.read_text(errors="replace")
        check(app_id and app_id.group(1) == self.app_id,
              f"with Wayland alone its app id is the desktop file's name {self.app_id}: {app_id and app_id.group(1)}")
        notes = [line for line in err.splitlines() if line.startswith("vireluce:")]
        check(len(notes) == 1 and "compositor places the windows" in notes[0],
              f"and it says once that the compositor places its windows: {notes}")


def missing_tool(tools):
    """Says which of the tools (name: Debian package) is missing, if any."""
    for tool, package in tools.items():
        if not shutil.which(tool):
            say(f"FAILED: {tool} is missing (Debian package {package}): run scripts/setup desktop")
            return True
    return False


def run_scenario(prefix, body):
    """Runs body(scratch, processes) in a scratch folder, ends whatever it
    started however it ends, shows the logs if a check failed; the status."""
    # Ended from outside (a ctest timeout), it still ends what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix=prefix) as scratch:
        processes = Processes(Path(scratch))
        try:
            body(Path(scratch), processes)
        except Stop as stop:
            failures.append(str(stop))
            say(f"FAIL {stop}")
        finally:
            processes.stop_all()
            if failures:
                for log in sorted(Path(scratch).glob("*.log")):
                    say(f"--- {log.name}\n{log.read_text(errors='replace')[-3000:]}")
    if failures:
        say(f"FAILED: {len(failures)} check(s)")
        return 1
    say("passed")
    return 0


def main():
    global scenario
    build, source, plugin_dir, scenario = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4]
    if missing_tool({**TOOLS, **SCENARIO_TOOLS[scenario]}):
        return 1
    if not ctypes.util.find_library("X11"):
        say("FAILED: libX11 is missing (Debian package libx11-6): run scripts/setup desktop")
        return 1

    def body(scratch, processes):
        desktop = Desktop(build.resolve(), source.resolve(), scratch, processes)
        if scenario == "weston":
            desktop.weston(plugin_dir)
        else:
            getattr(desktop, scenario)()
    return run_scenario("vireluce-desktop-", body)


if __name__ == "__main__":
    sys.exit(main())
