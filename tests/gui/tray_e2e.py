#!/usr/bin/env python3
"""The tray program on a real X server, driven as a user drives it.

Each case starts its own Xvfb (which picks a free display number), and where
it needs one a tray host (trayer). DBUS_SESSION_BUS_ADDRESS is removed from
the environment so that Qt embeds its icon into the tray by XEmbed. Every
wait polls a condition until a deadline; the deadlines only stop a hang.

  tray_e2e.py flow         --program P --echo E --screenshots DIR
  tray_e2e.py no-display   --program P
  tray_e2e.py no-tray      --program P --echo E --screenshots DIR
  tray_e2e.py late-tray    --program P
  tray_e2e.py settings-home --program P --echo E
  tray_e2e.py sni          --program P
  tray_e2e.py double-clicks --program P

`flow` copies the program beside a settings file, clicks its icon for an
About window, opens Settings from the menu, types a mapping to a local echo
server, presses OK, checks the file and the echo through the new port, and
ends the program with Exit. `no-display` checks start-up without a display.

`no-tray` runs the program where no notification area is, under a plain
window manager (twm): its window stands in for the icon at once, its
buttons work, the mappings relay while it is minimised, and closing it asks
first (No keeps the program, Yes ends it). `late-tray` starts the panel 5 s
after the program: the icon shows, the window goes, and the menu works.

`settings-home` runs program copies as an ordinary user ("nobody" when the
test runs as root): a copy in a read-only directory keeps its settings in
~/.config/kestro/, a copy in a writable directory beside itself. Each copy
saves a mapping with OK and, started again, serves it from what it saved.

`double-clicks` minimises an About window and double-clicks the icon in an
XEmbed tray with the middle, the right and the left button: each brings the
window back, and only the left one opens more About windows.

`sni` shows the icon through a StatusNotifierItem host instead of an XEmbed
tray, on a private session bus (status-notifier-watcher and
gtk-sni-tray-standalone), and drives it over D-Bus as a panel does: the
item registers, Activate opens an About window, the exported menu's
Settings and Exit work. Then a host that comes up 5 s after the program
gets the icon, and the window goes.
"""

import argparse
import contextlib
import ctypes
import fcntl
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TITLE = "Kestro Pro"
EXIT_NO_DISPLAY = 2
SCREEN = (1024, 768)
TOOLS = ["Xvfb", "trayer", "xdotool", "xwininfo", "import", "twm"]
SNI_TOOLS = ["dbus-daemon", "gdbus", "status-notifier-watcher", "gtk-sni-tray-standalone"]
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")


class Failure(Exception):
    pass


def log(message):
    print(f"[e2e] {message}", flush=True)


def wait_for(what, condition, timeout=30.0, interval=0.05):
    """Polls `condition` until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


def free_port():
    """A port where nothing listens, reserved as the other tests reserve
    theirs (free_range): one the system merely found free a moment ago may
    be bound by a test running beside this one before the program binds it."""
    return free_range(1)


class Session(contextlib.ExitStack):
    """An X server with the processes started on it, all ended on exit."""

    def __init__(self, workdir, failure_shot=None):
        super().__init__()
        self.workdir = workdir
        self.failure_shot = failure_shot  # where to save the screen when a step fails
        self.env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY"):
            self.env.pop(name, None)
        runtime = os.path.join(workdir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.env["QT_QPA_PLATFORM"] = "xcb"

    def start(self, args, name, env=None, **kwargs):
        out = open(os.path.join(self.workdir, f"{name}.out"), "wb")
        err = open(os.path.join(self.workdir, f"{name}.err"), "wb")
        self.callback(out.close)
        self.callback(err.close)
        process = subprocess.Popen(args, env=env or self.env, stdout=out, stderr=err, **kwargs)
        self.callback(self._end, process)
        return process

    def __exit__(self, kind, value, traceback):
        if kind is not None and "DISPLAY" in self.env:
            with contextlib.suppress(Exception):
                windows = self.run("xwininfo", "-root", "-children", check=False)
                print(f"--- windows at the failure ---\n{windows}", file=sys.stderr)
                if self.failure_shot:
                    self.run("import", "-window", "root", self.failure_shot, check=False)
                    print(f"screen at the failure: {self.failure_shot}", file=sys.stderr)
        return super().__exit__(kind, value, traceback)

    @staticmethod
    def _end(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def output(self, name, stream="err"):
        with open(os.path.join(self.workdir, f"{name}.{stream}"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start_x(self):
        """An X server that never resets: by default it starts over each time
        its last client leaves, and drops every connection still being set
        up then. The tests' short probes (xdotool, xwininfo) come and go
        while the program under test connects, which then could not open
        the display (17 of 100 connections beside such a probe loop)."""
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                    f"{SCREEN[0]}x{SCREEN[1]}x24",
                    "-nolisten", "tcp", "-noreset"], "xvfb", pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise Failure("Xvfb did not tell its display number")
                number += chunk
        self.env["DISPLAY"] = ":" + number.decode().strip()
        log(f"X server on {self.env['DISPLAY']}")

    def start_tray(self):
        self.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                    "--height", "24", "--expand", "true", "--transparent", "false",
                    "--SetDockType", "true"], "trayer")
        wait_for("the tray host", lambda: self.search("--name", "^panel$"))

    def start_window_manager(self):
        """twm, placing windows itself and minimising by unmapping (no icon
        window of its own that could be taken for ours), in the one font a
        bare X server has."""
        rc = os.path.join(self.workdir, "twmrc")
        with open(rc, "w") as f:
            f.write('RandomPlacement\nUsePPosition "on"\nIconifyByUnmapping\nNoGrabServer\n')
            for font in ("TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"):
                f.write(f'{font} "fixed"\n')
        twm = self.start(["twm", "-f", rc], "twm")
        # It manages the windows mapped after it has taken the root window's
        # redirection, which another client asking for it then finds taken.
        wait_for("the window manager", lambda: twm.poll() is not None or self._root_redirected())
        if twm.poll() is not None:
            raise Failure(f"twm ended at its start:\n{self.output('twm')}")

    def _root_redirected(self):
        """Whether a window manager holds the root window's redirection."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        refused = [False]
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        handler = handler_type(lambda display, error: refused.__setitem__(0, True) or 0)
        x11.XSetErrorHandler.argtypes = [handler_type]
        x11.XSetErrorHandler.restype = ctypes.c_void_p
        display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        if not display:
            return False
        previous = x11.XSetErrorHandler(handler)
        try:
            substructure_redirect = 1 << 20
            x11.XSelectInput(display, x11.XDefaultRootWindow(display), substructure_redirect)
            x11.XSync(display, 0)
        finally:
            x11.XCloseDisplay(display)
            x11.XSetErrorHandler(ctypes.cast(previous, handler_type) if previous else
                                 handler_type(0))
        return refused[0]

    def close_window(self, window):
        """Asks a window to close as a window manager's close button does: a
        WM_DELETE_WINDOW message sent to the window."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 12)]  # an XEvent is 24 longs

        display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        if not display:
            raise Failure("cannot open the display to close a window")
        try:
            event = ClientMessage(type=33, window=window, format=32)  # 33: ClientMessage
            event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
                raise Failure("the close request was not sent")
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    # ----- a private session bus and a StatusNotifierItem host ------------------

    def start_bus(self):
        """A session bus of this session's own; the processes started after
        it use it."""
        self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], "bus")
        address = wait_for("the session bus address",
                           lambda: self.output("bus", "out").strip().split("\n")[0])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        log(f"session bus at {address}")

    def bus_call(self, destination, path, method, *args, check=True):
        return self.run("gdbus", "call", "--session", "--dest", destination, "--object-path",
                        path, "--method", method, "--", *args, check=check)

    def watcher_property(self, name):
        return self.bus_call(*WATCHER, "org.freedesktop.DBus.Properties.Get", WATCHER[0], name,
                             check=False)

    def start_sni_host(self):
        """The watcher, then a panel that registers with it as the host."""
        self.start(["status-notifier-watcher"], "watcher")
        wait_for("the watcher on the bus", lambda: "<false>" in self.watcher_property(
            "IsStatusNotifierHostRegistered"))
        self.start(["gtk-sni-tray-standalone"], "sni-host")
        wait_for("the host registered", lambda: "<true>" in self.watcher_property(
            "IsStatusNotifierHostRegistered"))

    def sni_item(self):
        """(bus name, object path) of the one registered item, or None."""
        items = re.findall(r"'([^']+)'", self.watcher_property("RegisteredStatusNotifierItems"))
        if not items:
            return None
        name, _, path = items[0].partition("/")
        return name, "/" + path if path else "/StatusNotifierItem"

    def sni_menu(self, item):
        """The item's exported menu: its object path and its entries' ids by
        label, without the mnemonic marks."""
        reply = self.bus_call(*item, "org.freedesktop.DBus.Properties.Get",
                              "org.kde.StatusNotifierItem", "Menu")
        path = re.search(r"objectpath '([^']+)'", reply).group(1)
        layout = self.bus_call(item[0], path, "com.canonical.dbusmenu.GetLayout", "0", "-1",
                               "['label']")
        ids = {}
        for entry, properties in re.findall(r"\((\d+), \{([^{}]*)\}", layout):
            label = re.search(r"'label': <'([^']*)'>", properties)
            if label:
                ids[label.group(1).replace("_", "")] = entry
        return path, ids

    def sni_click(self, item, menu, label):
        path, ids = menu
        self.bus_call(item[0], path, "com.canonical.dbusmenu.Event", ids[label], "clicked",
                      "<0>", "0")

    # ----- X helpers ---------------------------------------------------------

    def run(self, *args, check=True):
        result = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise Failure(f"{' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def search(self, *criteria):
        result = subprocess.run(["xdotool", "search", *criteria], env=self.env,
                                capture_output=True, text=True, timeout=30)
        return [int(w) for w in result.stdout.split()]

    def visible_window(self, title):
        windows = self.search("--onlyvisible", "--name", f"^{re.escape(title)}$")
        return windows[0] if windows else None

    def geometry(self, window):
        info = self.run("xwininfo", "-id", str(window))
        value = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"),
                value("Width"), value("Height"))

    def tray_icon(self):
        """The absolute centre of our icon once it is embedded in the tray and
        the tray has settled: the tray grows and moves as icons arrive."""
        previous = [None]

        def settled():
            where = self._icon_centre()
            same = where is not None and where == previous[0]
            previous[0] = where
            return where if same else None

        return wait_for("the icon embedded in the tray", settled, interval=0.1)

    def _icon_centre(self):
        tree = self.run("xwininfo", "-root", "-tree").splitlines()
        panel_indent = None
        for line in tree:
            indent = len(line) - len(line.lstrip())
            if panel_indent is None:
                if re.search(r'"panel": \("panel" "trayer"\)', line):
                    panel_indent = indent
                continue
            if indent <= panel_indent:
                break
            found = re.search(rf'"{TITLE}": \("[^"]*" "{TITLE}"\)\s+(\d+)x(\d+)\S*\s+'
                              r'\+(-?\d+)\+(-?\d+)', line)
            if found:
                width, height, x, y = map(int, found.groups())
                centre = (x + width // 2, y + height // 2)
                on_screen = 0 <= centre[0] < SCREEN[0] and 0 <= centre[1] < SCREEN[1]
                if width > 1 and height > 1 and on_screen:
                    return centre
        return None

    def click(self, x, y, button=1):
        # Not "mousemove --sync": that waits for a motion, which never comes
        # when the pointer is already there.
        self.run("xdotool", "mousemove", str(x), str(y))
        wait_for(f"the pointer at {x},{y}", lambda: re.match(
            rf"x:{x} y:{y} ", self.run("xdotool", "getmouselocation")))
        self.run("xdotool", "click", str(button))

    def double_click(self, x, y, button):
        """Two clicks well inside the double-click time; then a pause past
        it, so that the next click starts afresh."""
        self.run("xdotool", "mousemove", str(x), str(y))
        wait_for(f"the pointer at {x},{y}", lambda: re.match(
            rf"x:{x} y:{y} ", self.run("xdotool", "getmouselocation")))
        self.run("xdotool", "click", "--repeat", "2", "--delay", "60", str(button))
        time.sleep(1)

    def keys(self, *keys):
        self.run("xdotool", "key", "--delay", "30", *keys)

    def type(self, text):
        self.run("xdotool", "type", "--delay", "30", text)

    def focus(self, window):
        """Waits until the window has the keyboard focus, giving it if need be."""
        has_focus = lambda: self.run("xdotool", "getwindowfocus").strip() == str(window)
        try:
            wait_for("the window to take the focus", has_focus, timeout=5)
        except Failure:
            self.run("xdotool", "windowfocus", "--sync", str(window))
            wait_for("the window to take the focus", has_focus)

    def menu(self):
        """The popup menu: a mapped override-redirect top-level window of ours,
        taller than a tooltip (which is one too)."""
        for line in self.run("xwininfo", "-root", "-children").splitlines():
            found = re.match(rf'\s*(0x[0-9a-f]+) "[^"]*": \("[^"]*" "{TITLE}"\)\s+'
                             r'(\d+)x(\d+)', line)
            if not found or int(found.group(3)) <= 60:
                continue
            info = self.run("xwininfo", "-id", found.group(1), check=False)
            if "Map State: IsViewable" in info and "Override Redirect State: yes" in info:
                return int(found.group(1), 16)
        return None

    def open_menu(self, icon, attempts=5):
        """Right-clicks the icon until its menu shows. A click can be lost to
        the robot's speed: Qt takes a second press on the same spot within
        the double-click time as a double-click, which opens no menu. Each
        retry comes after that time has passed."""
        for _ in range(attempts):
            self.click(*icon, button=3)
            with contextlib.suppress(Failure):
                return wait_for("the tray menu", self.menu, timeout=2)
        raise Failure(f"no tray menu after {attempts} right clicks")

    def park_pointer(self):
        """Moves the pointer off the icon, so no tooltip of ours covers it."""
        x, y = SCREEN[0] // 2, SCREEN[1] - 10
        self.run("xdotool", "mousemove", str(x), str(y))

    def screenshot(self, window, path):
        """Saves the window once two captures in a row agree (it is drawn)."""
        previous = [None]

        def stable():
            data = subprocess.run(["import", "-window", str(window), "rgb:-"], env=self.env,
                                  capture_output=True, timeout=30).stdout
            same = bool(data) and data == previous[0] and data.count(data[:1]) != len(data)
            previous[0] = data
            return same

        wait_for(f"a drawn window for {path}", stable, interval=0.2)
        self.run("import", "-window", str(window), path)
        log(f"screenshot {path}")


LAST_ECHO_PROBLEM = [""]


def echo_through(port, payload=b"kestro relays this"):
    """True when a connection to the port echoes the payload."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(payload)
            received = b""
            while len(received) < len(payload):
                chunk = s.recv(4096)
                if not chunk:
                    break
                received += chunk
            LAST_ECHO_PROBLEM[0] = f"received {received!r}"
            return received == payload
    except OSError as error:
        LAST_ECHO_PROBLEM[0] = str(error)
        return False


def wait_exit(process, what, timeout=60):
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure(f"timed out waiting for {what}")


# ----- cases -------------------------------------------------------------------


def case_flow(args, workdir):
    program_dir = os.path.join(workdir, "program")
    os.makedirs(program_dir)
    program = os.path.join(program_dir, "kestro-pro")
    shutil.copy2(args.program, program)
    settings = os.path.join(program_dir, "Kestro.cfg")
    with open(settings, "wb") as f:
        f.write(b"0|No|0|\r\n")
    local_port, remote_port = free_port(), free_port()
    os.makedirs(args.screenshots, exist_ok=True)

    with Session(workdir, os.path.join(args.screenshots, "flow-failure.png")) as x:
        x.start_x()
        x.start_tray()
        echo = x.start([args.echo, "127.0.0.1", str(remote_port), str(remote_port)], "echo")
        wait_for("the echo server", lambda: "listening" in x.output("echo", "out"))
        # Started from another folder: the settings file is found beside the
        # executable all the same.
        kestro = x.start([program], "kestro", cwd=workdir)
        icon = x.tray_icon()
        log(f"icon at {icon}")

        # 1. A left click opens an About window; its OK closes it.
        x.click(*icon)
        about = wait_for("the About window", lambda: x.visible_window("About"))
        x.screenshot(about, os.path.join(args.screenshots, "about.png"))
        left, top, _, _ = x.geometry(about)
        x.click(left + 56 + 40, top + 210 + 12)
        wait_for("the About window to close", lambda: x.visible_window("About") is None)

        # 2. Right click, Settings: type a mapping with the keyboard and add it.
        window = type_mapping(x, icon, local_port, remote_port)
        x.screenshot(window, os.path.join(args.screenshots, "settings.png"))

        # 3. OK saves and restarts the mappings.
        x.keys("alt+o")
        wait_for("the settings window to hide", lambda: x.visible_window("Settings") is None)
        line = f"{local_port}||{remote_port}|127.0.0.1\r\n".encode()
        expected = b"0|No|0|\r\n" + line
        wait_for("the new line in Kestro.cfg", lambda: open(settings, "rb").read() == expected)
        try:
            wait_for("an echo through the new local port", lambda: echo_through(local_port),
                     interval=0.2)
        except Failure as failure:
            raise Failure(f"{failure} (last attempt: {LAST_ECHO_PROBLEM[0]})") from None
        log("mapping saved and relaying")

        # 4. Right click, Exit: the program ends with 0.
        x.open_menu(icon)
        x.keys("e")
        code = wait_exit(kestro, "the program to end after Exit")
        log(f"ended with {code}")
        if code != 0:
            raise Failure(f"exit code {code} after Exit; stderr:\n{x.output('kestro')}")
        if echo.poll() is not None:
            raise Failure("the echo server ended early")
    log("flow passed")


def case_no_display(args, workdir):
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    variants = {"unset": {}, "unreachable": {"DISPLAY": ":9999"}}
    for name, extra in variants.items():
        result = subprocess.run([args.program], env={**env, **extra}, capture_output=True,
                                text=True, timeout=60)
        lines = result.stderr.splitlines()
        log(f"{name}: exit {result.returncode}, stderr {lines}")
        if result.returncode != EXIT_NO_DISPLAY:
            raise Failure(f"{name}: exit code {result.returncode}, not {EXIT_NO_DISPLAY}")
        if len(lines) != 1 or "kestrod" not in lines[0]:
            raise Failure(f"{name}: want one line naming kestrod, got {lines}")
    log("no-display passed")


def program_beside_settings(source, workdir, settings):
    """A copy of the program in a folder of its own, beside a settings file."""
    program_dir = os.path.join(workdir, "program")
    os.makedirs(program_dir)
    program = os.path.join(program_dir, "kestro-pro")
    shutil.copy2(source, program)
    with open(os.path.join(program_dir, "Kestro.cfg"), "wb") as f:
        f.write(settings)
    return program


def case_no_tray(args, workdir):
    os.makedirs(args.screenshots, exist_ok=True)
    local_port, remote_port = free_port(), free_port()
    program = program_beside_settings(
        args.program, workdir, f"0|No|0|\r\n{local_port}||{remote_port}|127.0.0.1\r\n".encode())
    with Session(workdir, os.path.join(args.screenshots, "no-tray-failure.png")) as x:
        x.start_x()
        x.start_window_manager()
        echo = x.start([args.echo, "127.0.0.1", str(remote_port), str(remote_port)], "echo")
        wait_for("the echo server", lambda: "listening" in x.output("echo", "out"))
        kestro = x.start([program], "kestro")
        # No wait for a notification area: the window comes at once (the
        # deadline only stops a hang).
        window = wait_for("the window standing in for the icon", lambda: x.visible_window(TITLE))
        x.screenshot(window, os.path.join(args.screenshots, "icon-window.png"))
        err = x.output("kestro")
        if "no notification area" not in err or "waiting" in err:
            raise Failure(f"stderr does not say the window stands in for the icon:\n{err}")

        # The buttons are the menu's commands, with its mnemonics.
        x.focus(window)
        x.keys("alt+s")
        wait_for("the settings window", lambda: x.visible_window("Settings"))
        x.keys("Escape")
        wait_for("the settings window to hide", lambda: x.visible_window("Settings") is None)
        x.focus(window)
        x.keys("alt+a")
        about = wait_for("an About window", lambda: x.visible_window("About"))
        x.close_window(about)
        wait_for("the About window to close", lambda: x.visible_window("About") is None)

        # Minimised, the window is out of the way and the mappings relay.
        wait_for("an echo through the mapping", lambda: echo_through(local_port), interval=0.2)
        x.run("xdotool", "windowminimize", "--sync", str(window))
        wait_for("the window to be minimised", lambda: x.visible_window(TITLE) is None)
        wait_for("an echo while minimised", lambda: echo_through(local_port), interval=0.2)

        # Closing asks first: No keeps the program and its mappings.
        x.close_window(window)
        question = wait_for("the question before closing", lambda: x.visible_window(TITLE))
        x.focus(question)
        x.keys("Escape")
        wait_for("the question to go", lambda: x.visible_window(TITLE) is None)
        if kestro.poll() is not None:
            raise Failure(f"the program ended after No, with {kestro.returncode}")
        wait_for("an echo after No", lambda: echo_through(local_port), interval=0.2)
        # Yes ends it as Exit does, and its mappings with it.
        x.close_window(window)
        question = wait_for("the question before closing", lambda: x.visible_window(TITLE))
        x.focus(question)
        x.keys("alt+y")
        code = wait_exit(kestro, "the program to end after Yes")
        if code != 0:
            raise Failure(f"exit code {code} after closing; stderr:\n{x.output('kestro')}")
        if echo_through(local_port):
            raise Failure("the mapping still relays after the program ended")
        if echo.poll() is not None:
            raise Failure("the echo server ended early")
    log("no-tray: window, buttons, minimised relaying and closing passed")

    with Session(workdir) as x:
        x.start_x()
        kestro = x.start([program], "kestro-exit")
        window = wait_for("the window standing in for the icon", lambda: x.visible_window(TITLE))
        x.focus(window)
        x.keys("alt+e")
        code = wait_exit(kestro, "the program to end after Exit")
        if code != 0:
            raise Failure(f"exit code {code} after Exit; stderr:\n{x.output('kestro-exit')}")
    log("no-tray passed")


def case_double_clicks(args, workdir):
    """A double-click with any of the three buttons restores the application:
    a minimised About window comes back. Only the left one opens About
    windows (one per click)."""
    program = program_beside_settings(args.program, workdir, b"0|No|0|\r\n")
    with Session(workdir) as x:
        x.start_x()
        x.start_window_manager()
        x.start_tray()
        kestro = x.start([program], "kestro")
        icon = x.tray_icon()
        abouts = lambda: x.search("--onlyvisible", "--name", "^About$")
        x.click(*icon)
        wait_for("the About window", lambda: len(abouts()) == 1)
        time.sleep(1)  # past the double-click time
        for name, button, opened in (("middle", 2, 0), ("right", 3, 0), ("left", 1, 2)):
            about = abouts()[0]
            x.run("xdotool", "windowminimize", "--sync", str(about))
            wait_for("the About window to be minimised", lambda: not abouts())
            x.double_click(*icon, button)
            if x.menu() is not None:
                x.keys("Escape")  # a right press opens the menu on the way
                wait_for("the menu to close", lambda: x.menu() is None)
            wait_for(f"the About window restored by a {name} double-click",
                     lambda: len(abouts()) >= 1, timeout=5)
            if len(abouts()) != 1 + opened:
                raise Failure(f"{len(abouts())} About windows after a {name} double-click, "
                              f"not {1 + opened}")
            for extra in abouts()[1:]:
                x.close_window(extra)
            wait_for("one About window", lambda: len(abouts()) == 1)
            log(f"{name} double-click restored the application")
        exit_from_menu(x, icon, kestro, "kestro")
    log("double-clicks passed")


def case_late_tray(args, workdir):
    program = program_beside_settings(args.program, workdir, b"0|No|0|\r\n")
    with Session(workdir) as x:
        x.start_x()
        kestro = x.start([program], "kestro")
        wait_for("the window standing in for the icon", lambda: x.visible_window(TITLE))
        time.sleep(5)  # the panel comes up after the program, as at log-in
        x.start_tray()
        icon = x.tray_icon()
        wait_for("the window to go", lambda: x.visible_window(TITLE) is None)
        if "a notification area appeared" not in x.output("kestro"):
            raise Failure(f"stderr does not say the icon moved:\n{x.output('kestro')}")
        x.open_menu(icon)
        x.keys("s")
        wait_for("the settings window from the menu", lambda: x.visible_window("Settings"))
        x.keys("Escape")
        wait_for("the settings window to hide", lambda: x.visible_window("Settings") is None)
        x.open_menu(icon)
        x.keys("e")
        code = wait_exit(kestro, "the program to end after Exit")
        if code != 0:
            raise Failure(f"exit code {code} after Exit")
    log("late-tray passed")


# Ports reserved by this process: the same lock files that the C++ tests
# take (tests/support/lock_file.cc), held until the process ends, so that a
# test running beside this one does not bind a port it has reserved.
_reservations = []


def reserve_port(port):
    """The lock's descriptor when `port` is now reserved here and free, else
    None."""
    directory = "/tmp/kestro-test-locks"
    os.makedirs(directory, mode=0o1777, exist_ok=True)
    fd = os.open(os.path.join(directory, f"port-{port}"),
                 os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with socket.socket() as s:
            s.bind(("", port))
    except OSError:
        os.close(fd)
        return None
    return fd


def free_range(count):
    """The first of `count` consecutive ports where nothing listens, each
    reserved as the other tests reserve theirs."""
    first = 20000
    while first + count < 32000:
        taken = []
        for port in range(first, first + count):
            fd = reserve_port(port)
            if fd is None:
                for lock in taken:
                    os.close(lock)
                first = port + 1
                break
            taken.append(fd)
        else:
            _reservations.extend(taken)
            return first
    raise Failure(f"no {count} consecutive free ports")


def listening(port):
    result = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True)
    return result.stdout.strip() != ""


def case_exit_many(args, workdir):
    """Exit with a whole range of mappers listening ends at once, with 0."""
    program_dir = os.path.join(workdir, "program")
    os.makedirs(program_dir)
    program = os.path.join(program_dir, "kestro-pro")
    shutil.copy2(args.program, program)
    first = free_range(250)
    last = first + 249
    with open(os.path.join(program_dir, "Kestro.cfg"), "wb") as f:
        # Not this machine: a range onto it would loop and is refused.
        f.write(f"{first}|Yes|{last}|192.0.2.1\r\n".encode())
    with Session(workdir) as x:
        x.start_x()
        x.start_tray()
        kestro = x.start([program], "kestro")
        icon = x.tray_icon()
        wait_for("every range port to listen", lambda: listening(first) and listening(last))
        started = time.monotonic()
        exit_from_menu(x, icon, kestro, "kestro")
        log(f"ended after {time.monotonic() - started:.2f} s")
    log("exit-many passed")


def ordinary_user():
    """(uid, gid) of the user the settings-home case acts as: never root,
    whose write access to every directory would hide the case."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    nobody = pwd.getpwnam("nobody")
    return nobody.pw_uid, nobody.pw_gid


def type_mapping(x, icon, local_port, remote_port):
    """Settings from the menu, one row to 127.0.0.1 typed in and added with
    Enter; returns the settings window."""
    x.open_menu(icon)
    x.keys("s")
    x.park_pointer()
    window = wait_for("the settings window", lambda: x.visible_window("Settings"))
    x.focus(window)
    x.type(str(local_port))
    x.keys("Return", "Return")  # to the local host, left empty, and on
    x.type(str(remote_port))
    x.keys("Return")
    x.type("127.0.0.1")
    x.keys("Return")  # Enter in the remote host field adds the row
    return window


def add_mapping_with_ok(x, icon, local_port, remote_port):
    """Settings from the menu, one row typed in, OK."""
    type_mapping(x, icon, local_port, remote_port)
    x.keys("alt+o")
    wait_for("the settings window to hide", lambda: x.visible_window("Settings") is None)


def exit_from_menu(x, icon, kestro, name):
    x.open_menu(icon)
    x.keys("e")
    code = wait_exit(kestro, "the program to end after Exit")
    if code != 0:
        raise Failure(f"exit code {code} after Exit; stderr:\n{x.output(name)}")


def case_settings_home(args, workdir):
    uid, gid = ordinary_user()
    os.chmod(workdir, 0o755)  # the user must reach the program copies
    remote_port = free_port()
    with Session(workdir, os.path.join(workdir, "settings-home-failure.png")) as x:
        x.start_x()
        x.start_tray()
        x.start([args.echo, "127.0.0.1", str(remote_port), str(remote_port)], "echo")
        wait_for("the echo server", lambda: "listening" in x.output("echo", "out"))

        for kind in ("read-only", "writable"):
            program_dir = os.path.join(workdir, kind)
            home = os.path.join(workdir, f"home-{kind}")
            runtime = os.path.join(workdir, f"runtime-{kind}")
            os.makedirs(program_dir)
            for folder, mode in ((home, 0o700), (runtime, 0o700)):
                os.makedirs(folder)
                os.chown(folder, uid, gid)
                os.chmod(folder, mode)
            program = os.path.join(program_dir, "kestro-pro")
            shutil.copy2(args.program, program)
            if kind == "read-only":
                os.chmod(program_dir, 0o555)
                settings = os.path.join(home, ".config", "kestro", "Kestro.cfg")
                elsewhere = os.path.join(program_dir, "Kestro.cfg")
            else:
                os.chown(program_dir, uid, gid)
                settings = os.path.join(program_dir, "Kestro.cfg")
                elsewhere = os.path.join(home, ".config")
            env = dict(x.env, HOME=home, XDG_RUNTIME_DIR=runtime)
            env.pop("XDG_CONFIG_HOME", None)
            if "LSAN_OPTIONS" in env:  # the suppressions must be readable for the user
                supp = os.path.join(workdir, "lsan.supp")
                if not os.path.exists(supp):
                    shutil.copy(re.search(r"suppressions=([^:]+)", env["LSAN_OPTIONS"]).group(1),
                                supp)
                    os.chmod(supp, 0o644)
                env["LSAN_OPTIONS"] = re.sub(r"suppressions=[^:]+", f"suppressions={supp}",
                                             env["LSAN_OPTIONS"])
            as_user = dict(env=env, cwd=home, user=uid, group=gid, extra_groups=[])
            local_port = free_port()

            kestro = x.start([program], f"kestro-{kind}", **as_user)
            icon = x.tray_icon()
            add_mapping_with_ok(x, icon, local_port, remote_port)
            expected = f"0|No|0|\r\n{local_port}||{remote_port}|127.0.0.1\r\n".encode()
            wait_for(f"{settings} to hold the row",
                     lambda: os.path.exists(settings) and open(settings, "rb").read() == expected)
            if os.path.exists(elsewhere):
                raise Failure(f"{kind}: {elsewhere} should not exist")
            owner = os.stat(settings)
            if (owner.st_uid, owner.st_gid) != (uid, gid):
                raise Failure(f"{kind}: {settings} belongs to {owner.st_uid}:{owner.st_gid}")
            exit_from_menu(x, icon, kestro, f"kestro-{kind}")
            log(f"{kind}: saved to {settings}")

            # Started again, the copy loads what it saved and serves it.
            kestro = x.start([program], f"kestro-{kind}-again", **as_user)
            icon = x.tray_icon()
            wait_for(f"{kind}: an echo through the loaded mapping",
                     lambda: echo_through(local_port), interval=0.2)
            exit_from_menu(x, icon, kestro, f"kestro-{kind}-again")
            log(f"{kind}: loaded from {settings}")
    log("settings-home passed")


def case_sni(args, workdir):
    with Session(workdir) as x:
        x.start_x()
        x.start_bus()
        x.start_sni_host()
        kestro = x.start([args.program], "kestro")
        item = wait_for("the item registered with the watcher", x.sni_item)
        log(f"item {item}")

        x.bus_call(*item, "org.kde.StatusNotifierItem.Activate", "0", "0")
        wait_for("the About window", lambda: x.visible_window("About"))
        menu = x.sni_menu(item)
        log(f"menu {menu}")
        x.sni_click(item, menu, "Settings")
        wait_for("the settings window", lambda: x.visible_window("Settings"))
        x.sni_click(item, menu, "Exit")
        code = wait_exit(kestro, "the program to end after Exit")
        if code != 0:
            raise Failure(f"exit code {code} after Exit; stderr:\n{x.output('kestro')}")
    log("sni: host first passed")

    with Session(workdir) as x:
        x.start_x()
        x.start_bus()
        kestro = x.start([args.program], "kestro-late")
        wait_for("the window standing in for the icon", lambda: x.visible_window(TITLE))
        time.sleep(5)  # the panel comes up after the program, as at log-in
        x.start_sni_host()
        item = wait_for("the item registered with the late host", x.sni_item)
        wait_for("the window to go", lambda: x.visible_window(TITLE) is None)
        if kestro.poll() is not None:
            raise Failure(f"the program ended with {kestro.returncode}")
        x.sni_click(item, x.sni_menu(item), "Exit")
        code = wait_exit(kestro, "the program to end after Exit")
        if code != 0:
            raise Failure(f"exit code {code} after Exit; stderr:\n{x.output('kestro-late')}")
    log("sni: late host passed")


CASES = {"flow": case_flow, "no-display": case_no_display, "no-tray": case_no_tray,
         "late-tray": case_late_tray, "exit-many": case_exit_many,
         "settings-home": case_settings_home, "sni": case_sni,
         "double-clicks": case_double_clicks}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--program", required=True)
    parser.add_argument("--echo")
    parser.add_argument("--screenshots", default=os.getcwd())
    args = parser.parse_args()
    needed = TOOLS + (SNI_TOOLS if args.case == "sni" else [])
    missing = [tool for tool in needed if shutil.which(tool) is None]
    if missing and args.case != "no-display":
        print(f"missing tools: {' '.join(missing)} (packages xvfb trayer xdotool x11-utils "
              "imagemagick dbus-daemon libglib2.0-bin haskell-status-notifier-item-utils "
              "haskell-gtk-sni-tray-utils)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="kestro-e2e-") as workdir:
        try:
            CASES[args.case](args, workdir)
        except Failure as failure:
            print(f"FAILED: {failure}", file=sys.stderr)
            for name in sorted(os.listdir(workdir)):
                path = os.path.join(workdir, name)
                if name.endswith(".err"):
                    with open(path, errors="replace") as f:
                        print(f"--- {name} stderr ---\n{f.read()}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
