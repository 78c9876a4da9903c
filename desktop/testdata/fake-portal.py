#!/usr/bin/python3
# A stand-in for the desktop portal's Settings interface on the session bus.
#   fake-portal.py dark|light|broken [signal]
# "broken" answers Read with an error; "signal" also announces the colour
# scheme every 200 ms.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

mode = sys.argv[1]
announce = len(sys.argv) > 2 and sys.argv[2] == "signal"
IFACE = "org.freedesktop.portal.Settings"


class Settings(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if mode == "broken" or (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        # Like the real portal: the value inside one variant more.
        return dbus.UInt32(1 if mode == "dark" else 0, variant_level=2)

    @dbus.service.signal(IFACE, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
obj = Settings(bus, "/org/freedesktop/portal/desktop")
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)


def tick():
    obj.SettingChanged("org.freedesktop.appearance", "color-scheme",
                       dbus.UInt32(1 if mode == "dark" else 0, variant_level=1))
    return True


if announce:
    GLib.timeout_add(200, tick)
GLib.MainLoop().run()
