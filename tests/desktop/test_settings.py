#!/usr/bin/env python3
"""Vireluce under the settings of the desktops people run: the real program
(build/bin/vireluce), photographed and judged by its pixels, as a user sees
it.

  fonts    Xvfb with metacity, the program under each desktop's font as its
           platform theme hands it over: GNOME's Cantarell 11 through Qt's
           GTK theme (qt6-gtk-platformtheme, gtk-font-name), KDE's Noto Sans
           10 and Xfce's DejaVu Sans 10 through qt6ct, larger fonts up to 16
           pt through both, Xft.dpi 144, and Xft.dpi 120 with Qt's scaling off
           (where the layout in twips grows with the fonts). Each caption
           of the main window lies inside its button's frame with a margin,
           each line of About inside the dialog, and the focused Quitter
           shows its focus frame from the start. A message box, which sizes
           itself to its text, shows that the desktop's font does reach the
           program.
  screens  Xvfb with two RandR monitors side by side and metacity, the
           program on the simulated port at QT_SCREEN_SCALE_FACTORS 1 and 2:
           the main window, About and the lamps moved onto the 2x monitor
           and back take the size of their content there, with size hints to
           match, and the main window's captions are whole there.
  wayland  weston on Xvfb (its X11 backend, so that xdotool's keys reach it
           as a keyboard's do), at scale 1 and 2, the program on Wayland
           alone with the simulated port: the user's first Alt+D starts the
           chase (the lamps never take the keyboard from the main window),
           and the lamps' title is whole in the title bar that Qt draws.

Usage: test_settings.py BUILD_DIR SOURCE_DIR QT_PLUGIN_DIR SCENARIO
"""
import os
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import test_desktop as desktop  # noqa: E402
from test_desktop import (FORM, LAMPS_TITLE, Desktop, check, fail, missing_tool, run_scenario, say,  # noqa: E402
                          wait_for, writes)

TOOLS = {"Xvfb": "xvfb", "xprop": "x11-utils", "xwininfo": "x11-utils", "xdotool": "xdotool",
         "import": "imagemagick"}
SCENARIO_TOOLS = {"fonts": {"metacity": "metacity", "xrdb": "x11-xserver-utils"},
                  "screens": {"metacity": "metacity", "xrandr": "x11-xserver-utils"},
                  "wayland": {"weston": "weston", "weston-debug": "weston"}}

# The buttons of the main window, in its client area at scale 1 (twips /
# 15), and the rows of About's lines with where each must end: the title
# before OK, the others before the dialog's right edge.
BUTTONS = {"CmdMoins": (16, 16, 25, 25), "CmdStop": (48, 16, 57, 25), "Cmddem": (192, 16, 57, 25),
           "Cmdplus": (256, 16, 25, 25), "Command3": (16, 64, 113, 25), "Command1": (168, 64, 113, 25)}
ABOUT = (368, 119)
ABOUT_OK = (288, 16, 65, 25)
ABOUT_LINES = {"Label1": (24, 48, ABOUT_OK[0]), "Label2": (48, 80, ABOUT[0]), "Label3": (80, ABOUT[1], ABOUT[0])}
LABELS_LEFT = 88
# The simulated port's lamp window, at scale 1, and each monitor of the
# screens scenario.
LAMPS = (246, 56)
MONITOR = (1024, 768)
# weston's output, in logical pixels.
WESTON = (640, 480)
# Clean background that a caption or line must leave before a frame or an
# edge, at scale 1: the style clips a caption 1 to 2 pixels inside its frame.
MARGIN = 3

# The desktops' settings: the platform theme, and its configuration, which
# holds the font.
GTK = "[Settings]\ngtk-font-name={font} {size}\n"
QT6CT = ('[Appearance]\nstyle=Fusion\ncustom_palette=false\n[Fonts]\n'
         'general="{font},{size},-1,5,400,0,0,0,0,0,0,0,0,0,0,1"\n'
         'fixed="DejaVu Sans Mono,{size},-1,5,400,0,0,0,0,0,0,0,0,0,0,1"\n')
SETTINGS = [
    # name, platform theme, font, size, Xft.dpi, Qt's environment
    ("no desktop theme", None, None, None, None, {}),
    ("GNOME: GTK theme, Cantarell 11", "gtk3", "Cantarell", 11, None, {}),
    ("KDE: qt6ct, Noto Sans 10", "qt6ct", "Noto Sans", 10, None, {}),
    ("Xfce: qt6ct, DejaVu Sans 10", "qt6ct", "DejaVu Sans", 10, None, {}),
    ("GTK theme, Cantarell 16", "gtk3", "Cantarell", 16, None, {}),
    ("qt6ct, Liberation Sans 14", "qt6ct", "Liberation Sans", 14, None, {}),
    ("qt6ct, DejaVu Sans 16", "qt6ct", "DejaVu Sans", 16, None, {}),
    # Qt scales the whole window by 1.5.
    ("GTK theme, Cantarell 11 at Xft.dpi 144", "gtk3", "Cantarell", 11, 144, {}),
    # Qt's scaling off: the logical DPI, and so the fonts' pixels, grow by
    # 1.25, and the layout in twips with them.
    ("qt6ct, Noto Sans 10 at Xft.dpi 120, Qt's scaling off", "qt6ct", "Noto Sans", 10, 120,
     {"QT_ENABLE_HIGHDPI_SCALING": "0"}),
]
FACES = {"Cantarell": "fonts-cantarell", "Noto Sans": "fonts-noto-core", "DejaVu Sans": "fonts-dejavu-core",
         "Liberation Sans": "fonts-liberation"}
THEMES = {"gtk3": ("platformthemes/libqgtk3.so", "qt6-gtk-platformtheme"),
          "qt6ct": ("platformthemes/libqt6ct.so", "qt6ct")}
# Debian's qt6ct is of one architecture at a time: a cross build's program,
# under its emulator, finds none of its own beside the machine's.
ONE_ARCHITECTURE = {"qt6ct"}


def near(size, nominal, scale):
    """Whether a size in device pixels is the nominal one at that scale: Qt
    rounds a window's edges, not its size, at a fractional scale."""
    return all(abs(seen - n * scale) <= (0 if scale == int(scale) else 2) for seen, n in zip(size, nominal))


class Photo:
    """A window's pixels, as import (ImageMagick) takes them off the screen."""

    def __init__(self, x, window):
        taken = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], env=x.env,
                               capture_output=True, timeout=20)
        found = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", taken.stdout)
        if not found:
            fail(f"import took no picture of window {window}: {taken.stderr.decode(errors='replace').strip()}")
        self.width, self.height = int(found.group(1)), int(found.group(2))
        self.pixels = taken.stdout[found.end():]

    def rgb(self, x, y):
        at = 3 * (y * self.width + x)
        return tuple(self.pixels[at:at + 3])

    def luma(self, x, y):
        r, g, b = self.rgb(x, y)
        return (299 * r + 587 * g + 114 * b) // 1000

    def ink(self, left, top, right, bottom, darker_than):
        """The columns and rows of the pixels in [left, right) x [top, bottom)
        darker than the given luma: text drawn on a light face."""
        columns, rows = [], []
        for y in range(max(top, 0), min(bottom, self.height)):
            for x in range(max(left, 0), min(right, self.width)):
                if self.luma(x, y) < darker_than:
                    columns.append(x)
                    rows.append(y)
        return columns, rows


def frame_columns(photo, button, scale):
    """The inner left and right columns of a button's frame, found in a row
    near its top that no caption reaches, scanning in from outside the
    button across the frame's line (more than a pixel wide at a fractional
    scale)."""
    left, top, width, _ = [round(n * scale) for n in button]
    y = top + round(4 * scale)
    outside = photo.luma(max(left - 3, 0), y)
    dark = lambda x: photo.luma(x, y) < outside - 25

    def inner(columns):
        line = None
        for x in columns:
            if dark(x):
                line = x
            elif line is not None:
                return line
        return None
    return (inner(range(max(left - 3, 0), left + width // 2)),
            inner(range(min(left + width + 3, photo.width - 1), left + width // 2, -1)))


def judge_captions(photo, scale, what):
    """Each caption's text pixels strictly inside its button's frame, with
    MARGIN pixels of clean face between them and the frame."""
    if not near((photo.width, photo.height), FORM[2:], scale):
        check(False, f"{what}: the main window's picture is {photo.width} x {photo.height}, at scale {scale}")
        return
    for name, button in BUTTONS.items():
        left, right = frame_columns(photo, button, scale)
        if left is None or right is None or right - left < button[2] * scale * 0.8:
            check(False, f"{what}: {name}'s frame is found: {left}, {right}")
            continue
        _, top, _, height = [round(n * scale) for n in button]
        # Inside the frame, face and text: the face is the light majority.
        inside = range(left + 1, right)
        rows = range(top + round(5 * scale), top + height - round(5 * scale))
        face = sorted(photo.luma(x, y) for x in inside for y in rows)[len(inside) * len(rows) // 2]
        columns, _ = photo.ink(left + 1, rows.start, right, rows.stop, face - 60)
        margin = round(MARGIN * scale)
        if not columns:
            check(False, f"{what}: {name} shows a caption")
            continue
        free = (min(columns) - left - 1, right - max(columns) - 1)
        check(min(free) >= margin,
              f"{what}: {name}'s caption leaves {free[0]} and {free[1]} px inside its frame (at least {margin})")


def judge_about(photo, scale, what):
    """Each line of About inside the dialog, the title clear of OK, each
    line clear of the next, with MARGIN pixels to spare."""
    check(near((photo.width, photo.height), ABOUT, scale),
          f"{what}: About's client area is {photo.width} x {photo.height}")
    background = photo.luma(2, photo.height - 2)
    margin = round(MARGIN * scale)
    for name, (top, below, end) in ABOUT_LINES.items():
        top, below, end = round(top * scale), round(below * scale), round(end * scale)
        # From the labels' left edge to the edge, with the rows down to the next line.
        columns, rows = photo.ink(round(LABELS_LEFT * scale) - margin, top - margin, photo.width, below,
                                  background - 80)
        if name == "Label1":  # OK's own caption lies in the title's rows
            columns = [c for c in columns if c < round(ABOUT_OK[0] * scale) - 1]
        if not columns:
            check(False, f"{what}: About shows {name}")
            continue
        check(max(columns) < end - margin and max(rows) < below - 1,
              f"{what}: {name} ends at {max(columns)}, {max(rows)}: before {end - margin} "
              f"and above the next line at {below}")


def focus_frame(photo, scale):
    """Whether Quitter's frame has a colour of its own (Qt's Fusion style
    draws the focus frame as a highlighted frame) where Information's is
    grey: the frames' pixels at the middle of their left edges."""
    def edge(name):
        left, _ = frame_columns(photo, BUTTONS[name], scale)
        _, top, _, height = [round(n * scale) for n in BUTTONS[name]]
        return photo.rgb(left, top + height // 2) if left is not None else (0, 0, 0)
    focused, other = edge("Command1"), edge("Command3")
    tint = lambda rgb: max(rgb) - min(rgb)
    return tint(focused) > tint(other) + 40, focused, other


def of(x, program, where=lambda w: True):
    """A window filter: the program's own windows (a stopped program's may
    linger a moment)."""
    return lambda w: x.cardinals(w, "_NET_WM_PID") == [program.pid] and where(w)


class Settings(Desktop):
    def program(self, x, library, extra, record=None):
        program = self.start_program(x.env, library, record,
                                     dict({"NO_AT_BRIDGE": "1", "XDG_CONFIG_HOME": str(self.config)}, **extra))
        return program

    def configure(self, theme, font, size):
        self.config = self.scratch / f"config-{self.runs}"
        self.config.mkdir()
        extra = {}
        if theme == "gtk3":
            (self.config / "gtk-3.0").mkdir()
            (self.config / "gtk-3.0/settings.ini").write_text(GTK.format(font=font, size=size))
        elif theme == "qt6ct":
            (self.config / "qt6ct").mkdir()
            (self.config / "qt6ct/qt6ct.conf").write_text(QT6CT.format(font=font, size=size))
        if theme:
            extra["QT_QPA_PLATFORMTHEME"] = theme
        return extra

    def message_box_height(self, x, extra):
        program = self.program(x, self.build / "tests/no_out32", extra)
        dialog = lambda w: "_NET_WM_WINDOW_TYPE_DIALOG" in x.atoms(w, "_NET_WM_WINDOW_TYPE")
        box = x.find(" Vireluce", where=of(x, program, dialog))
        height = x.geometry(box)[3] if box else None
        self.processes.stop(program)
        return height

    def fonts(self, plugin_dir):
        for face, package in FACES.items():
            if face not in subprocess.run(["fc-list", ":", "family"], capture_output=True, text=True).stdout:
                fail(f"the font {face} is missing (Debian package {package}): run scripts/setup desktop")
        emulated = bool(os.environ.get("VIRELUCE_TEST_EMULATOR"))
        left_out = set()
        for theme, (path, package) in THEMES.items():
            if (plugin_dir / path).exists():
                continue
            if emulated and theme in ONE_ARCHITECTURE:
                left_out.add(theme)
                say(f"the settings through {theme} are left out: Debian's {package} is of the machine's "
                    f"architecture only, and this program runs under an emulator")
            else:
                fail(f"Qt's platform theme {path} is missing (Debian package {package}): run scripts/setup desktop")
        x = self.start_xvfb()
        self.start_window_manager(x, "metacity", ["metacity"])
        plain_box = None
        for name, theme, font, size, dpi, qt in SETTINGS:
            if theme in left_out:
                continue
            extra = dict(self.configure(theme, font, size), **qt)
            x.run("xrdb", "-remove")
            scale = 1
            if dpi:
                subprocess.run(["xrdb", "-merge"], input=f"Xft.dpi: {dpi}\n", text=True, env=x.env, timeout=20)
                scale = dpi / 96
            # The desktop's font reaches the program: a message box is sized to its text.
            box = self.message_box_height(x, extra)
            if theme is None:
                plain_box = box
            elif not dpi:
                check(box and plain_box and box > plain_box,
                      f"{name}: a message box, in the desktop's font, is taller than without a theme: "
                      f"{box} px against {plain_box}")
            program = self.program(x, self.build / "vb32io/recording", extra)
            form = x.find(" Vireluce", where=of(x, program))
            if not check(form, f"{name}: the main window shows"):
                self.processes.stop(program)
                continue
            size_seen = tuple(x.geometry(form)[2:])
            check(near(size_seen, FORM[2:], scale), f"{name}: its client area is {size_seen}")
            time.sleep(0.3)  # the first paint
            photo = Photo(x, form)
            judge_captions(photo, scale, name)
            framed, focused, other = focus_frame(photo, scale)
            check(framed, f"{name}: Quitter, focused, shows its focus frame from the start "
                          f"(its frame {focused}, Information's {other})")
            x.activate(form)
            x.key("Tab")
            x.key("space")
            about = x.find(" Informations", where=of(x, program))
            if check(about, f"{name}: Information opens About"):
                time.sleep(0.3)
                judge_about(Photo(x, about), scale, name)
                x.key("Return")
            x.activate(form)
            x.key("alt+q")
            check(self.ended(program) == 0, f"{name}: Alt+Q ends the program")
        x.run("xrdb", "-remove")

    def screens(self, plugin_dir):
        x = self.start_xvfb((2 * MONITOR[0], MONITOR[1]))
        # Two monitors side by side on the one output, the left one with the output.
        output = re.search(r"^(\S+) connected", x.run("xrandr", "--query"), re.M)
        if not output:
            fail(f"Xvfb offers no RandR output: {x.run('xrandr', '--query')!r}")
        for name, left, on in (("L", 0, output.group(1)), ("R", MONITOR[0], "none")):
            x.run("xrandr", "--setmonitor", name, f"{MONITOR[0]}/271x{MONITOR[1]}/203+{left}+0", on)
        monitors = x.run("xrandr", "--listmonitors")
        if not re.search(r" L \d+/\d+x\d+/\d+\+0\+0", monitors) or f"+{MONITOR[0]}+0" not in monitors:
            fail(f"the two monitors were not set up: {monitors!r}")
        self.start_window_manager(x, "metacity", ["metacity"])
        no_theme = self.configure(None, None, None)
        program = self.program(x, self.build / "lib/vireluce/simulated",
                               dict(no_theme, QT_SCREEN_SCALE_FACTORS="L=1;R=2"))
        form = x.find(" Vireluce", where=of(x, program))
        lamps = x.find(LAMPS_TITLE, where=of(x, program))
        if not check(form and lamps, "the main window and the lamps show on the left monitor, at scale 1"):
            return
        windows = {"the main window": (form, FORM[2:]), "the lamps": (lamps, LAMPS)}

        def on_scale(window, nominal, scale, what):
            wanted = (nominal[0] * scale, nominal[1] * scale)
            came = wait_for(lambda: tuple(x.geometry(window)[2:]) == wanted, 10)
            hints = x.size_hints(window)
            check(came and hints["minimum"] == hints["maximum"] == wanted,
                  f"{what} at scale {scale}: {wanted[0]} x {wanted[1]}, its size hints too: "
                  f"{x.geometry(window)[2:]}, {hints}")

        for what, (window, nominal) in windows.items():
            on_scale(window, nominal, 1, what)
        for what, (window, nominal) in windows.items():
            x.run("xdotool", "windowmove", str(window), str(MONITOR[0] + 200), "300" if window == form else "600")
            on_scale(window, nominal, 2, f"{what}, moved onto the right monitor,")
        time.sleep(0.3)  # painted at the new scale
        judge_captions(Photo(x, form), 2, "the main window on the right monitor")

        x.activate(form)
        x.key("Tab")
        x.key("space")
        about = x.find(" Informations", where=of(x, program))
        if check(about, "Information opens About"):
            for left, scale in ((MONITOR[0] + 100, 2), (100, 1)):
                x.run("xdotool", "windowmove", str(about), str(left), "200")
                on_scale(about, ABOUT, scale, f"About, moved onto the {'right' if scale == 2 else 'left'} monitor,")
            x.activate(about)
            x.key("Return")
        for what, (window, nominal) in windows.items():
            x.run("xdotool", "windowmove", str(window), "100", "300" if window == form else "600")
            on_scale(window, nominal, 1, f"{what}, moved back onto the left monitor,")
        x.activate(form)
        x.key("alt+q")
        check(self.ended(program) == 0, "Alt+Q ends the program")

    def start_weston(self, x, scale):
        """weston on the X display, its output a window there; the socket's
        environment and the output's X window."""
        runtime = self.scratch / f"weston-runtime-{scale}"
        runtime.mkdir(mode=0o700)
        socket, log = f"vireluce-{scale}", self.scratch / f"weston-own-{scale}.log"
        env = dict(x.env, XDG_RUNTIME_DIR=str(runtime))
        env.pop("WAYLAND_DISPLAY", None)
        # --debug: the scene graph (weston-debug) tells where each window is.
        weston = self.processes.start(f"weston-{scale}", ["weston", "--backend=x11-backend.so", "--use-pixman",
                                                 f"--socket={socket}", f"--width={WESTON[0]}",
                                                 f"--height={WESTON[1]}", f"--scale={scale}", "--idle-time=0",
                                                 "--debug", f"--log={log}"], env=env)
        output = wait_for(lambda: log.exists() and re.search(r"x11 output \d+x\d+, window id (\d+)",
                                                              log.read_text()), 20)
        shell = wait_for(lambda: (runtime / socket).exists() and "launching" in log.read_text()
                         and re.search(r"Output 'screen0' enabled", log.read_text()), 20)
        if not output or not shell:
            fail(f"weston did not start on {x.display}: {log.read_text() if log.exists() else 'no log'}")
        return weston, dict(env, WAYLAND_DISPLAY=socket), int(output.group(1))

    def scene(self, wayland):
        """The windows weston shows, top first: title, left, top, right, bottom
        in the output's logical pixels, decorations included."""
        text = subprocess.run(["weston-debug", "scene-graph"], env=wayland, capture_output=True, text=True,
                              timeout=20).stdout
        view = r"top-level window '([^']*)'.*\n\s*position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)"
        return [(title, *map(int, corners)) for title, *corners in re.findall(view, text)]

    def wayland(self, plugin_dir):
        if not (plugin_dir / "platforms/libqwayland-generic.so").exists():
            fail("Qt's Wayland platform plugin is missing (Debian package qt6-wayland): run scripts/setup desktop")
        # No window manager: weston's window takes the X keyboard itself.
        x = self.start_xvfb((2 * WESTON[0] + 64, 2 * WESTON[1] + 64))
        for scale in (1, 2):
            weston, wayland, output = self.start_weston(x, scale)
            x.run("xdotool", "windowfocus", "--sync", str(output))
            record = self.scratch / f"writes-{scale}"
            # Wayland alone: no DISPLAY, as in a session without XWayland.
            program = self.start_program({"WAYLAND_DISPLAY": wayland["WAYLAND_DISPLAY"]},
                                         self.build / "lib/vireluce/simulated", record,
                                         {"XDG_RUNTIME_DIR": wayland["XDG_RUNTIME_DIR"]})
            # Once both are mapped, weston has given the keyboard to the one it mapped last.
            titles = lambda: {window[0] for window in self.scene(wayland)}
            shown = wait_for(lambda: {" Vireluce", LAMPS_TITLE} <= titles(), 20)
            if not check(shown, f"scale {scale}: the main window and the lamps show on weston: {titles()}"):
                self.processes.stop(program)
                continue
            time.sleep(0.5)  # painted
            before = len(writes(record))
            x.key("alt+d")
            started = wait_for(lambda: len(writes(record)) >= before + 3, 10)
            check(started, f"scale {scale}: the first key, Alt+D, reaches the main window and starts the chase: "
                           f"{len(writes(record)) - before} writes after it")
            if self.uncover_lamps(x, wayland, output, scale):
                self.lamps_title(Photo(x, output), self.scene(wayland), scale)
            # Quit ends it, at once: Debian 12's Qt Wayland (6.4) at times
            # waited for ever in its display's teardown, which the program
            # leaves to the end of the process on Wayland.
            x.key("alt+q")
            status = self.ended(program, 10)
            check(status == 0, f"scale {scale}: Alt+Q ends the program on Wayland, with status 0 ({status})")
            self.processes.stop(program)
            self.processes.stop(weston)

    def uncover_lamps(self, x, wayland, output, scale):
        """weston places windows where it likes, the main window over the
        lamps at times: the main window is dragged by its title bar to the
        other side of the output, as a user would. Whether the lamps show
        whole then."""
        def windows():
            return {w[0]: w[1:] for w in self.scene(wayland)}

        def overlap(a, b):
            return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]
        form, lamps = windows()[" Vireluce"], windows()[LAMPS_TITLE]
        if overlap(form, lamps):
            width, height = form[2] - form[0], form[3] - form[1]
            left = 8 if lamps[0] + lamps[2] > WESTON[0] else WESTON[0] - width - 8
            top = 40 if lamps[1] + lamps[3] > WESTON[1] else WESTON[1] - height - 8
            grab = (form[0] + 40, form[1] + 15)  # the title bar, clear of the icon and the buttons
            to = lambda p: ("mousemove", "--window", str(output), str(p[0] * scale), str(p[1] * scale))
            # From outside weston's window, so that it sees the pointer come in.
            x.run("xdotool", "mousemove", str(2 * WESTON[0] + 60), str(2 * WESTON[1] + 60))
            x.run("xdotool", *to(grab))
            time.sleep(0.2)
            x.run("xdotool", "mousedown", "1")
            # The window asks weston to move it once it has seen the press: the button is held meanwhile.
            time.sleep(0.3)
            for step in (1, 2, 3):
                x.run("xdotool", *to((grab[0] + (left - form[0]) * step // 3, grab[1] + (top - form[1]) * step // 3)))
                time.sleep(0.1)
            x.run("xdotool", "mouseup", "1")
            wait_for(lambda: not overlap(windows()[" Vireluce"], windows()[LAMPS_TITLE]), 5)
        shown = windows()
        return check(not overlap(shown[" Vireluce"], shown[LAMPS_TITLE]),
                     f"scale {scale}: the lamps show uncovered: {shown}")

    def lamps_title(self, photo, scene, scale):
        """The lamps' title whole in the title bar that Qt draws on Wayland:
        Qt clips the title 10 pixels before the mark of the minimise button,
        so a whole title ends further from it than that."""
        window = next(w for w in scene if w[0] == LAMPS_TITLE)
        left, top, right = (n * scale for n in window[1:4])
        bar = range(top + 4 * scale, top + 26 * scale)
        background = photo.luma(left + 6 * scale, top + 3 * scale)
        columns = sorted(set(photo.ink(left + 4 * scale, bar.start, right - 4 * scale, bar.stop, background - 30)[0]))
        # Runs of ink: the title's letters, then the minimise, maximise and close marks.
        runs = []
        for column in columns:
            if runs and column - runs[-1][1] <= 3 * scale:
                runs[-1][1] = column
            else:
                runs.append([column, column])
        if not check(len(runs) >= 4, f"scale {scale}: the lamps' title bar shows a title and three buttons: {runs}"):
            return
        gap = runs[-3][0] - runs[-4][1] - 1
        check(gap >= 12 * scale, f"scale {scale}: the lamps' title {LAMPS_TITLE!r} is whole: it ends {gap} px before "
                                 f"the minimise mark (Qt clips it at {9 * scale})")


def main():
    build, source, plugin_dir, scenario = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4]
    desktop.scenario = scenario
    if missing_tool({**TOOLS, **SCENARIO_TOOLS[scenario]}):
        return 1
    return run_scenario("vireluce-settings-", lambda scratch, processes: getattr(
        Settings(build.resolve(), source.resolve(), scratch, processes), scenario)(plugin_dir))


if __name__ == "__main__":
    sys.exit(main())
