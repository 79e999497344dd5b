#!/usr/bin/python3
"""A StatusNotifierItem host for the tests, speaking what panels speak: it
serves org.kde.StatusNotifierWatcher with a registered host, waits for an
item, and then reads the item's menu as a panel does when the user opens it:
GetLayout, AboutToShow, GetLayout again only when told an update is needed,
then a click on the item labelled by the first argument. Each step is
printed as one JSON line.

With a bus name as second argument it serves no watcher (a panel already
does) and opens that item's menu the same way."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
MENU = "com.canonical.dbusmenu"


def say(**fields):
    print(json.dumps(fields), flush=True)


def labels(layout):
    """(id, label, children) of a GetLayout tree, without the root."""
    _, props, children = layout
    result = []
    for child in children:
        cid, cprops, _ = child
        result.append({"id": int(cid), "label": str(cprops.get("label", "")),
                       "type": str(cprops.get("type", "")), "children": labels(child)})
    return result


def find(items, label):
    for item in items:
        if item["label"] == label:
            return item
        found = find(item["children"], label)
        if found:
            return found
    return None


INTROSPECTION = """<node>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>"""


class Watcher(dbus.service.Object):
    def __init__(self, bus, on_item):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.on_item = on_item
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name = service if service.startswith(":") or "." in service else sender
        self.items.append(name)
        GLib.idle_add(self.on_item, name)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    # Toolkits read the properties through the introspected interface.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s")}


def main():
    click = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()

    def on_item(name):
        item = bus.get_object(name, "/StatusNotifierItem")
        props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
        menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
        title = props.Get("org.kde.StatusNotifierItem", "Title")
        say(step="item", name=str(name), title=str(title), menu=str(menu_path))
        menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
        _, before = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        say(step="layout", items=labels(before))
        update_needed = bool(menu.AboutToShow(0))
        _, after = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        say(step="opened", update_needed=update_needed, items=labels(after))
        shown = labels(after if update_needed else before)
        target = find(shown, click)
        if target is None:
            say(step="click", found=False)
        else:
            menu.Event(target["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            say(step="click", found=True, id=target["id"])
        loop.quit()
        return False

    if len(sys.argv) > 2:
        GLib.idle_add(on_item, sys.argv[2])
    else:
        Watcher(bus, on_item)
        bus.request_name(WATCHER)
        say(step="ready")
    GLib.timeout_add_seconds(120, loop.quit)
    loop.run()


main()
