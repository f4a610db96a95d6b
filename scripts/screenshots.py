#!/usr/bin/env python3
"""Takes the README's pictures of the tray program under Xvfb.

    python3 scripts/screenshots.py [--program build/app/tray/kestro-pro] [--out docs]

Writes docs/settings-window.png (the settings window with a few rows and a
port range), docs/tray-menu.png (the icon's menu open in a panel) and
docs/icon-window.png (the window that stands in for the icon on a desktop
without a notification area). Run it
after a change to the windows or the menu; it needs the packages of the GUI
tests (xvfb, trayer, xdotool, x11-utils, imagemagick). As root it runs the
program in a network namespace of its own, so that the example rows can
always listen on their ports and no other program on the machine sees them.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui"))
import tray_e2e  # noqa: E402  (the GUI tests' X session and helpers)
from tray_e2e import Failure, Session, wait_for  # noqa: E402

EXAMPLE = (b"3000|Yes|3009|192.168.1.20\r\n"
           b"8080||80|10.0.0.5\r\n"
           b"2525|192.168.1.2|25|mail.lan\r\n"
           b"5433||5432|db.lan\r\n"
           b"3390||3389|desktop.lan\r\n")
MARGIN = 24
DESKTOP = "#3c6e8f"


def tray_menu_region(x, menu):
    """The smallest part of the screen that shows the panel and the open menu."""
    boxes = [x.geometry(menu)] + [x.geometry(w) for w in x.search("--name", "^panel$")]
    left = max(0, min(b[0] for b in boxes) - MARGIN)
    top = max(0, min(b[1] for b in boxes) - MARGIN)
    right = min(tray_e2e.SCREEN[0], max(b[0] + b[2] for b in boxes) + MARGIN)
    bottom = min(tray_e2e.SCREEN[1], max(b[1] + b[3] for b in boxes))
    return f"{right - left}x{bottom - top}+{left}+{top}"


def take(program, out):
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kestro-shots-") as workdir:
        program_dir = os.path.join(workdir, "program")
        os.makedirs(program_dir)
        copy = os.path.join(program_dir, "kestro-pro")
        shutil.copy2(program, copy)
        with open(os.path.join(program_dir, "Kestro.cfg"), "wb") as f:
            f.write(EXAMPLE)
        command = [copy]
        if os.geteuid() == 0 and shutil.which("unshare"):
            command = ["unshare", "--net", "--"] + command

        with Session(workdir) as x:
            x.start_x()
            # The panel at the bottom, so that the menu opens above the icon
            # instead of over it.
            x.start(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                     "--height", "24", "--expand", "true", "--transparent", "false",
                     "--SetDockType", "true"], "trayer")
            wait_for("the tray host", lambda: x.search("--name", "^panel$"))
            kestro = x.start(command, "kestro")
            icon = x.tray_icon()

            x.open_menu(icon)
            x.keys("s")
            x.park_pointer()
            window = wait_for("the settings window", lambda: x.visible_window("Settings"))
            x.focus(window)
            x.screenshot(window, os.path.join(out, "settings-window.png"))
            x.keys("Escape")
            wait_for("the settings window to hide", lambda: x.visible_window("Settings") is None)
            if x.visible_window("Error"):
                raise Failure(f"the program reported an error:\n{x.output('kestro')}")

            menu = x.open_menu(icon)
            x.park_pointer()
            region = tray_menu_region(x, menu)
            shot = os.path.join(out, "tray-menu.png")
            previous = [None]

            def stable():
                x.run("import", "-window", "root", "-crop", region, "+repage", shot)
                with open(shot, "rb") as f:
                    data = f.read()
                same = data == previous[0]
                previous[0] = data
                return same

            wait_for("a drawn menu", stable, interval=0.3)
            # The bare X screen is black: a desktop colour instead, filled in
            # from a corner, which the menu and the panel do not reach.
            x.run("mogrify", "-fill", DESKTOP, "-draw", "color 0,0 floodfill", shot)
            tray_e2e.log(f"screenshot {shot}")
            x.keys("Escape")
            x.open_menu(icon)
            x.keys("e")
            if tray_e2e.wait_exit(kestro, "the program to end after Exit") != 0:
                raise Failure("the program did not end with 0")

        # No panel at all: the window stands in for the icon.
        with Session(workdir) as x:
            x.start_x()
            kestro = x.start(command, "kestro-window")
            window = wait_for("the window", lambda: x.visible_window(tray_e2e.TITLE))
            x.park_pointer()
            x.screenshot(window, os.path.join(out, "icon-window.png"))
            x.focus(window)
            x.keys("alt+e")
            if tray_e2e.wait_exit(kestro, "the program to end after Exit") != 0:
                raise Failure("the program did not end with 0")


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=os.path.join(root, "build", "app", "tray", "kestro-pro"))
    parser.add_argument("--out", default=os.path.join(root, "docs"))
    args = parser.parse_args()
    try:
        take(args.program, args.out)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
