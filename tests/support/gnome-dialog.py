# A person at the headless GNOME desktop of gnome-session.sh, through the accessibility bus and
# Mutter's remote-desktop input (the keyboard and pointer a person would use).
#   gnome-dialog.py answer   answers each "Screen Share" dialog, as gnome-session.sh describes
#   gnome-dialog.py stop     clicks the top bar's "Stop Screen Sharing"
#   gnome-dialog.py escape   presses Escape (leaves the overview GNOME shows at its start)
#   gnome-dialog.py shows TEXT   whether an app's window shows TEXT within 20 s
import os
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

sandbox = os.environ["QUILLORY_SANDBOX"]
BTN_LEFT = 0x110
KEY_ESCAPE, KEY_TAB, KEY_SPACE = 0xFF1B, 0xFF09, 0x20


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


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


def walk(node, depth=0):
    yield node
    if depth > 30:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def find(node, role, name=None, showing=False):
    for n in walk(node):
        try:
            if n.get_role_name() != role or (name is not None and n.get_name() != name):
                continue
            if showing and not n.get_state_set().contains(Atspi.StateType.SHOWING):
                continue
            return n
        except GLib.Error:
            continue
    return None


def app(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        if a is not None and a.get_name() == name:
            return a
    return None


def press(node):
    action = node.get_action_iface()
    for i in range(action.get_n_actions()):
        if action.get_action_name(i) == "click":
            return action.do_action(i)
    raise RuntimeError("no click on " + node.get_name())


def focused(node):
    return node.get_state_set().contains(Atspi.StateType.FOCUSED)


def answer(dialog):
    with open(os.path.join(sandbox, "chooser.log"), "a") as f:
        f.write("chooser\n")
    while os.path.exists(os.path.join(sandbox, "hold")):
        time.sleep(0.05)
    if os.path.exists(os.path.join(sandbox, "refuse")):
        press(find(dialog, "push button", "_Cancel Cancel"))
        log("refused")
        return
    window_file = os.path.join(sandbox, "share-window")
    page_name = "Entire Screen"
    row_name = None
    if os.path.exists(window_file):
        page_name = "Single Window"
        row_name = open(window_file).read().strip()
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
    # Asked to keep the choice, the dialog offers to remember it; a person ticks the box.
    remember = find(page, "check box", "Remember this selection", showing=True)
    if remember is not None and not remember.get_state_set().contains(Atspi.StateType.CHECKED):
        keys = Input()
        for _ in range(20):
            if focused(remember):
                break
            keys.key(KEY_TAB)
            time.sleep(0.1)
        keys.key(KEY_SPACE)
        keys.close()
        time.sleep(0.2)
    log("sharing", rows.get_child_at_index(index).get_name(),
        "remembered" if remember is not None and remember.get_state_set().contains(Atspi.StateType.CHECKED) else "")
    rows.get_selection_iface().select_child(index)
    press(find(dialog, "push button", "_Share Share"))


def answer_all():
    answered = set()
    while True:
        portal = app("xdg-desktop-portal-gnome")
        if portal is not None:
            for i in range(portal.get_child_count()):
                dialog = portal.get_child_at_index(i)
                try:
                    key = dialog.get_path() if hasattr(dialog, "get_path") else id(dialog)
                    if dialog.get_name() == "Screen Share" and key not in answered and \
                            dialog.get_state_set().contains(Atspi.StateType.SHOWING):
                        answered.add(key)
                        log("dialog", key)
                        answer(dialog)
                except (GLib.Error, RuntimeError, AttributeError) as e:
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
    e = button.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    pointer = Input(pointer=True)
    time.sleep(0.5)
    pointer.click(e.x + e.width / 2, e.y + e.height / 2)
    pointer.close()
    log("clicked at", e.x + e.width / 2, e.y + e.height / 2)


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "answer":
        answer_all()
    elif command == "stop":
        stop()
    elif command == "shows":
        for _ in range(200):
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                a = desktop.get_child_at_index(i)
                if a is None or a.get_name() in ("gnome-shell", "xdg-desktop-portal-gnome", "xdg-desktop-portal-gtk"):
                    continue
                for n in walk(a):
                    try:
                        if sys.argv[2] in (n.get_name() or ""):
                            sys.exit(0)
                    except GLib.Error:
                        pass
            time.sleep(0.1)
        sys.exit("nothing shows " + sys.argv[2])
    elif command == "escape":
        keys = Input()
        keys.key(KEY_ESCAPE)
        keys.close()
