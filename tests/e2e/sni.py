#!/usr/bin/python3
"""A tray host's side of StatusNotifierItem for the window tests, on the session bus.

  sni.py watch          serves org.kde.StatusNotifierWatcher until killed; the items that
                        register are kept as "<sender><object path>"
  sni.py read           prints JSON: each registered item's properties and its menu
                        (com.canonical.dbusmenu GetLayout) as a tree of
                        {"id", "label", "enabled", "visible", "type", "children"}
  sni.py click LABEL    sends Event("clicked") to the first menu entry with that label
                        (submenus included); prints the entry's id
"""
import json
import sys
import time

import dbus
import dbus.service

WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.items = []

    @dbus.service.method(WATCHER, in_signature='s', out_signature='', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items pass either their object path or a bus name.
        entry = sender + service if service.startswith('/') else service
        if entry not in self.items:
            self.items.append(entry)
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, iface, name):
        return self.GetAll(iface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return {
            'ProtocolVersion': dbus.Int32(0),
            'IsStatusNotifierHostRegistered': dbus.Boolean(True),
            'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
        }


def watch():
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)

    # An item whose process leaves the bus is no longer registered.
    def gone(name, old, new):
        if new:
            return
        for entry in [e for e in watcher.items if e.startswith(name + '/')]:
            watcher.items.remove(entry)
            watcher.StatusNotifierItemUnregistered(entry)

    bus.add_signal_receiver(gone, 'NameOwnerChanged', 'org.freedesktop.DBus')
    watcher.name = dbus.service.BusName(WATCHER, bus)  # owned while it lives
    print('watching', flush=True)
    GLib.MainLoop().run()


def plain(v):
    if isinstance(v, (dbus.Boolean, bool)):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath, str)):
        return str(v)
    if isinstance(v, (dbus.Array, list, dbus.Struct, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    return str(v)


def entry(node):
    nid, props, children = node
    p = plain(props)
    return {
        'id': int(nid),
        'label': p.get('label', ''),
        'enabled': p.get('enabled', True),
        'visible': p.get('visible', True),
        'type': p.get('type', 'standard'),
        'childrenDisplay': p.get('children-display', ''),
        'children': [entry(c) for c in children],
    }


def items(bus):
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    regs = watcher.Get(WATCHER, 'RegisteredStatusNotifierItems', dbus_interface=dbus.PROPERTIES_IFACE)
    out = []
    for reg in regs:
        name, _, path = str(reg).partition('/')
        try:
            obj = bus.get_object(name, '/' + path, introspect=False)
            props = plain(obj.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE))
            menu = bus.get_object(name, props['Menu'], introspect=False)
            _, layout = menu.GetLayout(0, -1, dbus.Array([], signature='s'), dbus_interface=MENU)
        except dbus.exceptions.DBusException:
            continue  # registered once, not exported now: the item is gone
        out.append({'service': str(reg), 'properties': props, 'menu': entry(layout), 'menuObject': menu})
    return out


def find(node, label):
    if node['label'] == label:
        return node
    for c in node['children']:
        hit = find(c, label)
        if hit:
            return hit
    return None


def main(argv):
    if argv[1:2] == ['watch']:
        return watch()
    bus = dbus.SessionBus()
    found = items(bus)
    if argv[1:2] == ['read']:
        print(json.dumps([{k: v for k, v in i.items() if k != 'menuObject'} for i in found]))
        return 0
    if argv[1:2] == ['click'] and len(argv) == 3:
        for i in found:
            hit = find(i['menu'], argv[2])
            if hit:
                i['menuObject'].Event(hit['id'], 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                                      dbus_interface=MENU)
                print(hit['id'])
                return 0
        print('no menu entry labelled %r' % argv[2], file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
