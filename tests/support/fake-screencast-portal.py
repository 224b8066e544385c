#!/usr/bin/python3
# A screen-cast portal on the session bus that misbehaves on purpose, for what no real portal does on
# demand: a step that is never answered, a request that never responds, a response that is an error.
#   fake-screencast-portal.py LOG [STEP=BEHAVIOUR ...]
# STEP: Properties, CreateSession, SelectSources, Start, OpenPipeWireRemote.
# BEHAVIOUR: hang (the call is never answered), silent (answered, its request never responds),
# respond-N (the request responds with code N), error (the call fails with a D-Bus error).
# Source=N: the granted stream's source_type (1, a monitor, unless said); Position=X,Y its place.
# Every call is written to LOG as "Method arg…", one a line; Start's line holds its parent window.
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"

log_path = sys.argv[1]
behaviour = dict(arg.split("=", 1) for arg in sys.argv[2:])


def note(*words):
    with open(log_path, "a") as log:
        log.write(" ".join(str(w) for w in words) + "\n")


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        note("Request.Close")


class Session(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        note("Session.Close")


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.kept = []  # answers never given, requests and sessions kept alive

    def request(self, method, sender, options, ok, err, results):
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        what = behaviour.get(method, "respond-0")
        if what == "hang":
            self.kept.append((ok, err))
            return
        if what == "error":
            err(dbus.exceptions.DBusException("the backend fell over", name="org.freedesktop.DBus.Error.Failed"))
            return
        request = Request(self.bus, path)
        self.kept.append(request)
        ok(dbus.ObjectPath(path))
        if what == "silent":
            return
        code = int(what.split("-", 1)[1])
        GLib.timeout_add(50, lambda: (request.Response(dbus.UInt32(code), results if code == 0 else {}), False)[1])

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v",
                         async_callbacks=("ok", "err"))
    def Get(self, interface, name, ok, err):
        note("Get", name)
        if behaviour.get("Properties") == "hang":
            self.kept.append((ok, err))
            return
        ok(self.properties()[str(name)])

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}",
                         async_callbacks=("ok", "err"))
    def GetAll(self, interface, ok, err):
        note("GetAll")
        if behaviour.get("Properties") == "hang":
            self.kept.append((ok, err))
            return
        ok(self.properties())

    def properties(self):
        return {"version": dbus.UInt32(4), "AvailableSourceTypes": dbus.UInt32(3),
                "AvailableCursorModes": dbus.UInt32(3)}

    @dbus.service.method(SCREENCAST, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def CreateSession(self, options, sender, ok, err):
        note("CreateSession")
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), options.get("session_handle_token", "s"))
        self.kept.append(Session(self.bus, session))
        self.request("CreateSession", sender, options, ok, err, {"session_handle": dbus.String(session)})

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def SelectSources(self, session, options, sender, ok, err):
        note("SelectSources")
        self.request("SelectSources", sender, options, ok, err, {})

    @dbus.service.method(SCREENCAST, in_signature="osa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def Start(self, session, parent, options, sender, ok, err):
        note("Start", parent)
        x, y = (int(v) for v in behaviour.get("Position", "0,0").split(","))
        props = {"size": dbus.Struct((640, 480), signature="ii"), "position": dbus.Struct((x, y), signature="ii"),
                 "source_type": dbus.UInt32(int(behaviour.get("Source", "1")))}
        streams = dbus.Array([dbus.Struct((dbus.UInt32(4242), props), signature="ua{sv}")], signature="(ua{sv})")
        self.request("Start", sender, options, ok, err, {"streams": streams})

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="h", async_callbacks=("ok", "err"))
    def OpenPipeWireRemote(self, session, options, ok, err):
        note("OpenPipeWireRemote")
        if behaviour.get("OpenPipeWireRemote") == "hang":
            self.kept.append((ok, err))
            return
        ok(dbus.types.UnixFd(os.open("/dev/null", os.O_RDWR)))


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName(PORTAL, bus, do_not_queue=True)
note("ready")
GLib.MainLoop().run()
