# A person at the headless KDE Plasma desktop of kde-session.sh, through the accessibility bus and
# the pointer the desktop lends over its remote-desktop portal.
#   kde-dialog.py answer   answers each "Screen Sharing" dialog, as kde-session.sh describes
# The dialog's thumbnails have no accessible action: they are clicked where kde-place.js put them.
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_person import Atspi, GLib, act, asked, dialogs, every, extents, find, has, log  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402

sandbox = os.environ["QUILLORY_SANDBOX"]
BTN_LEFT = 0x110


class Pointer:
    """A remote-desktop session of the portal: the pointer of a person at the desktop."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.sender = self.bus.get_unique_name()[1:].replace(".", "_")
        self.session = self.request("CreateSession", "(a{sv})", [{"session_handle_token": GLib.Variant("s", "q")}])
        self.session = self.session["session_handle"]
        self.request("SelectDevices", "(oa{sv})", [self.session, {"types": GLib.Variant("u", 2)}])
        # KDE takes pointer input only at places on a stream of the session: the screen's.
        self.request("SelectSources", "(oa{sv})", [self.session, {"types": GLib.Variant("u", 1)}],
                     "org.freedesktop.portal.ScreenCast")
        self.stream = self.request("Start", "(osa{sv})", [self.session, "", {}])["streams"][0][0]

    def request(self, method, signature, args, interface="org.freedesktop.portal.RemoteDesktop"):
        token = "q%d" % random.randint(0, 1 << 30)
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (self.sender, token)
        result = {}
        subscription = self.bus.signal_subscribe(
            None, "org.freedesktop.portal.Request", "Response", path, None, 0,
            lambda *signal: result.setdefault("response", signal[-1].unpack()))
        args[-1]["handle_token"] = GLib.Variant("s", token)
        self.call(method, GLib.Variant(signature, tuple(args)), interface)
        context = GLib.MainContext.default()
        for _ in range(600):
            if "response" in result:
                break
            context.iteration(False)
            time.sleep(0.05)
        self.bus.signal_unsubscribe(subscription)
        code, results = result.get("response", (-1, {}))
        if code != 0:
            raise RuntimeError("%s answered %d" % (method, code))
        return results

    def call(self, method, args, interface="org.freedesktop.portal.RemoteDesktop"):
        self.bus.call_sync("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           interface, method, args, None, 0, 5000, None)

    def click(self, x, y):
        self.call("NotifyPointerMotionAbsolute", GLib.Variant("(oa{sv}udd)", (self.session, {}, self.stream, x, y)))
        time.sleep(0.2)
        for state in (1, 0):
            self.call("NotifyPointerButton", GLib.Variant("(oa{sv}iu)", (self.session, {}, BTN_LEFT, state)))
            time.sleep(0.1)


def placement():
    """Where kde-place.js put the last dialog's content."""
    for _ in range(50):
        with open(os.path.join(sandbox, "kwin.log"), errors="replace") as f:
            found = re.findall(r"quillory-dialog (-?\d+) (-?\d+)", f.read())
        if found:
            return tuple(int(v) for v in found[-1])
        time.sleep(0.1)
    raise RuntimeError("KWin never placed the dialog")


def click_on(pointer, node):
    left, top = placement()
    # A dialog just shown is still being laid out: its places hold once they stay put.
    e, last = None, None
    for _ in range(50):
        e = extents(node)
        if last is not None and e.height > 2 and (e.x, e.y, e.width, e.height) == last:
            break
        last = (e.x, e.y, e.width, e.height)
        time.sleep(0.2)
    log("click", node.get_role_name(), node.get_name(), (e.x, e.y, e.width, e.height), "at", left, top)
    pointer.click(left + e.x + e.width / 2, top + e.y + e.height / 2)


def answer(pointer, dialog):
    wanted = asked(sandbox)
    if wanted is False:
        act(find(dialog, "push button", "Cancel"), "Press")
        return
    # A click that came too early for the dialog does nothing: a person looks again and retries.
    for _ in range(3):
        choose(pointer, dialog, wanted)
        for _ in range(30):
            try:
                if not has(dialog, Atspi.StateType.SHOWING):
                    return
            except GLib.Error:
                return  # gone
            time.sleep(0.1)
        log("the dialog is still open")
    raise RuntimeError("the dialog stays open")


def choose(pointer, dialog, wanted):
    tab = find(dialog, "page tab", "Windows" if wanted else "Screens", showing=True)
    if tab is not None:
        click_on(pointer, tab)
        time.sleep(0.3)
    thumbnail = None
    for _ in range(50):
        for item in every(dialog, "list item", showing=True):
            label = find(item, "label")
            if wanted is None or (label is not None and label.get_name() == wanted):
                thumbnail = item
        if thumbnail is not None:
            break
        time.sleep(0.1)
    if thumbnail is None:
        raise RuntimeError("no thumbnail of %s" % (wanted or "a screen"))
    click_on(pointer, thumbnail)
    remember = find(dialog, "check box", "Allow restoring on future sessions", showing=True)
    if remember is not None and not has(remember, Atspi.StateType.CHECKED):
        click_on(pointer, remember)
        time.sleep(0.2)
    log("sharing", wanted or "a screen", "remembered" if remember is not None and has(remember, Atspi.StateType.CHECKED) else "")
    act(find(dialog, "push button", "Share"), "Press")


def answer_all():
    pointer = Pointer()
    log("pointer ready")
    answered = set()
    while True:
        for dialog in dialogs("xdg-desktop-portal-kde", "Screen Sharing", answered):
            try:
                log("dialog", dialog.path)
                answer(pointer, dialog)
            except (GLib.Error, RuntimeError) as e:
                log("error", e)
        time.sleep(0.1)


if __name__ == "__main__":
    if sys.argv[1] == "answer":
        answer_all()
