# What gnome-dialog.py and kde-dialog.py share: finding a desktop's widgets on the accessibility
# bus and using their actions, as a screen-reader user would.
import os
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def walk(node, depth=0):
    yield node
    if depth > 30:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def has(node, state):
    return node.get_state_set().contains(state)


def find(node, role, name=None, showing=False, prefix=False):
    return next(every(node, role, name, showing, prefix), None)


def every(node, role, name=None, showing=False, prefix=False):
    for n in walk(node):
        try:
            if n.get_role_name() != role:
                continue
            label = n.get_name() or ""
            if name is not None and not (label.startswith(name) if prefix else label == name):
                continue
            if showing and not has(n, Atspi.StateType.SHOWING):
                continue
        except GLib.Error:
            continue
        yield n


def app(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        a = desktop.get_child_at_index(i)
        try:
            if a is not None and a.get_name() == name:
                return a
        except GLib.Error:  # an app that left the bus while it was still listed
            continue
    return None


def act(node, *names):
    """Runs the first of the actions `names` that `node` offers."""
    action = node.get_action_iface()
    offered = [action.get_action_name(i) for i in range(action.get_n_actions())]
    for name in names:
        if name in offered:
            return action.do_action(offered.index(name))
    raise RuntimeError("no %s on %s (%s)" % ("/".join(names), node.get_name(), ",".join(offered)))


def extents(node):
    """Where `node` is: on the screen for the shell, in its window for an app (on Wayland an app
    knows no place on the screen; Qt answers this, not the window's coordinates, right)."""
    return node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)


def shows(text, skip, seconds=20):
    """Whether a window of an app not in `skip` shows `text` within `seconds`."""
    for _ in range(seconds * 10):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            a = desktop.get_child_at_index(i)
            try:
                if a is None or a.get_name() in skip:
                    continue
            except GLib.Error:
                continue
            for n in walk(a):
                try:
                    if text in (n.get_name() or ""):
                        return True
                except GLib.Error:
                    pass
        time.sleep(0.1)
    return False


def dialogs(app_name, title, answered):
    """The showing dialogs titled `title` of `app_name` not yet in `answered`, then added to it. A
    dialog that went is dropped from `answered`: its successor may come at the same path."""
    portal = app(app_name)
    present, found = set(), []
    for i in range(portal.get_child_count() if portal is not None else 0):
        dialog = portal.get_child_at_index(i)
        try:
            if dialog is None or not (dialog.get_name() or "").startswith(title) or \
                    not has(dialog, Atspi.StateType.SHOWING):
                continue
            present.add(dialog.path)
            if dialog.path not in answered:
                found.append(dialog)
        except GLib.Error:
            continue
    answered.intersection_update(present)
    answered.update(d.path for d in found)
    return found


def asked(sandbox):
    """What the test wants of the dialog just shown, which is counted in chooser.log: False to
    refuse it (while `refuse` exists), the title of the window to share (in `share-window`), or
    None for the screen. No answer while `hold` exists."""
    with open(os.path.join(sandbox, "chooser.log"), "a") as f:
        f.write("chooser\n")
    while os.path.exists(os.path.join(sandbox, "hold")):
        time.sleep(0.05)
    if os.path.exists(os.path.join(sandbox, "refuse")):
        log("refused")
        return False
    window_file = os.path.join(sandbox, "share-window")
    return open(window_file).read().strip() if os.path.exists(window_file) else None
