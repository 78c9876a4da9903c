#!/usr/bin/python3
# A stand-in for the desktop's session manager: owns org.gnome.SessionManager,
# writes the client path to the file given once a program registers, and on
# SIGUSR1 ends the session for it (query, end, stop) as a logout does.
#   fake-session.py <client file>
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

out = sys.argv[1]
CLIENT = "/org/gnome/SessionManager/Client1"


class Client(dbus.service.Object):
    @dbus.service.method("org.gnome.SessionManager.ClientPrivate", in_signature="bs", out_signature="")
    def EndSessionResponse(self, ok, reason):
        pass

    @dbus.service.signal("org.gnome.SessionManager.ClientPrivate", signature="u")
    def QueryEndSession(self, flags):
        pass

    @dbus.service.signal("org.gnome.SessionManager.ClientPrivate", signature="u")
    def EndSession(self, flags):
        pass

    @dbus.service.signal("org.gnome.SessionManager.ClientPrivate", signature="")
    def Stop(self):
        pass


class Manager(dbus.service.Object):
    @dbus.service.method("org.gnome.SessionManager", in_signature="ss", out_signature="o")
    def RegisterClient(self, app_id, startup_id):
        with open(out, "w") as f:
            f.write(app_id + " " + CLIENT + "\n")
        return dbus.ObjectPath(CLIENT)

    @dbus.service.method("org.gnome.SessionManager", in_signature="o", out_signature="")
    def UnregisterClient(self, path):
        pass


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
manager = Manager(bus, "/org/gnome/SessionManager")
client = Client(bus, CLIENT)
name = dbus.service.BusName("org.gnome.SessionManager", bus)


def logout():
    client.QueryEndSession(0)
    client.EndSession(0)
    client.Stop()
    return True


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, logout)
GLib.MainLoop().run()
