# A person at the headless GNOME desktop of gnome-session.sh, through the accessibility bus and
# Mutter's remote-desktop input (the keyboard and pointer a person would use).
#   gnome-dialog.py answer   answers each "Screen Share" dialog, as gnome-session.sh describes
#   gnome-dialog.py stop     clicks the top bar's "Stop Screen Sharing"
#   gnome-dialog.py leave-overview   leaves the overview GNOME shows at its start, with Escape
#   gnome-dialog.py shows TEXT   whether an app's window shows TEXT within 20 s
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_person import Atspi, GLib, act, app, asked, dialogs, extents, find, has, log, shows  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402

sandbox = os.environ["QUILLORY_SANDBOX"]
BTN_LEFT = 0x110
KEY_ESCAPE = 0xFF1B


class Input:
    """A remote-desktop session of Mutter: keys, and with `pointer` a stream of the monitor to
    place the pointer on."""

    def __init__(self, pointer=False):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        path = self.call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession", None)[0]
        self.session = path
        self.stream = None
        if pointer:
            session_id = self.bus.call_sync(
                "org.gnome.Mutter.RemoteDesktop", path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.gnome.Mutter.RemoteDesktop.Session", "SessionId")),
                None, 0, 5000, None).unpack()[0]
            cast = self.call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession",
                             GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)),
                             service="org.gnome.Mutter.ScreenCast")[0]
            self.stream = self.call(cast, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                                    GLib.Variant("(sa{sv})", ("", {})), service="org.gnome.Mutter.ScreenCast")[0]
        self.session_call("Start", None)

    def call(self, path, iface, method, args, service="org.gnome.Mutter.RemoteDesktop"):
        return self.bus.call_sync(service, path, iface, method, args, None, 0, 5000, None).unpack()

    def session_call(self, method, args):
        return self.call(self.session, "org.gnome.Mutter.RemoteDesktop.Session", method, args)

    def key(self, keysym):
        for pressed in (True, False):
            self.session_call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, pressed)))
            time.sleep(0.05)

    def click(self, x, y):
        self.session_call("NotifyPointerMotionAbsolute", GLib.Variant("(sdd)", (self.stream, x, y)))
        time.sleep(0.2)
        self.session_call("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, True)))
        time.sleep(0.1)
        try:
            self.session_call("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, False)))
        except GLib.Error:
            pass  # a click that stops the sharing ends this session as well

    def close(self):
        try:
            self.session_call("Stop", None)
        except GLib.Error:
            pass  # a stop of the sharing may have ended it already


def press(node):
    act(node, "click")


def answer(dialog):
    row_name = asked(sandbox)
    if row_name is False:
        press(find(dialog, "push button", "_Cancel Cancel"))
        return
    page_name = "Entire Screen"
    if row_name is not None:
        page_name = "Single Window"
        press(find(dialog, "page tab", page_name))
    page = find(dialog, "panel", page_name)
    rows = None
    for _ in range(50):
        rows = find(page, "list", "GtkListBox")
        if rows is not None and rows.get_child_count() > 0:
            break
        time.sleep(0.1)
    index = 0
    for i in range(rows.get_child_count()):
        if row_name is None or row_name in (rows.get_child_at_index(i).get_name() or ""):
            index = i
            break
    else:
        raise RuntimeError("no row " + row_name)
    rows.get_selection_iface().select_child(index)
    # Asked to keep the choice, the dialog offers to remember it, already ticked.
    remember = find(page, "check box", "Remember this selection")
    log("sharing", rows.get_child_at_index(index).get_name(),
        "remembered" if remember is not None and has(remember, Atspi.StateType.CHECKED) else "")
    press(find(dialog, "push button", "_Share Share"))


def answer_all():
    answered = set()
    while True:
        for dialog in dialogs("xdg-desktop-portal-gnome", "Screen Share", answered):
            try:
                log("dialog", dialog.path)
                answer(dialog)
            except (GLib.Error, RuntimeError) as e:
                log("error", e)
        time.sleep(0.1)


def stop():
    shell = app("gnome-shell")
    button = None
    for _ in range(50):
        button = find(shell, "push button", "Stop Screen Sharing", showing=True)
        if button is not None:
            break
        time.sleep(0.1)
    if button is None:
        sys.exit("no Stop Screen Sharing in the top bar")
    e = extents(button)
    pointer = Input(pointer=True)
    time.sleep(0.5)
    pointer.click(e.x + e.width / 2, e.y + e.height / 2)
    pointer.close()
    log("clicked at", e.x + e.width / 2, e.y + e.height / 2)


def leave_overview():
    def overview():
        shell = app("gnome-shell")
        return shell is not None and find(shell, "toggle button", "Show Applications", showing=True) is not None
    for _ in range(100):
        if overview():
            break
        time.sleep(0.05)
    keys = Input()
    for _ in range(20):
        if not overview():
            break
        keys.key(KEY_ESCAPE)
        time.sleep(0.3)
    keys.close()
    if overview():
        sys.exit("the overview stays")


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "answer":
        answer_all()
    elif command == "stop":
        stop()
    elif command == "shows":
        skip = ("gnome-shell", "xdg-desktop-portal-gnome", "xdg-desktop-portal-gtk")
        sys.exit(0 if shows(sys.argv[2], skip) else "nothing shows " + sys.argv[2])
    elif command == "leave-overview":
        leave_overview()
