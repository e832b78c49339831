#!/usr/bin/python3
# X clients the desktop tests need where no window manager runs:
#   x_helper.py close WID              ask a window to close (WM_DELETE_WINDOW), as a title bar's button does
#   x_helper.py tray-icon SECONDS      print the window of miru's icon embedded in the notification area
#   x_helper.py drop WID X Y FILE...   drag the files from a window of our own and drop them at X,Y of WID
#                                       (the XDND protocol, version 5, text/uri-list)
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display
from Xlib.protocol import event


def atom(d, name):
    return d.intern_atom(name)


def close(d, wid):
    w = d.create_resource_object("window", wid)
    data = (32, [atom(d, "WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0])
    w.send_event(event.ClientMessage(window=w, client_type=atom(d, "WM_PROTOCOLS"), data=data))
    d.flush()
    return 0


def wm_class(w):
    try:
        c = w.get_wm_class()
        return c or ()
    except Exception:
        return ()


def tray_icon(d, seconds):
    deadline = time.monotonic() + seconds
    selection = atom(d, "_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
    while time.monotonic() < deadline:
        owner = d.get_selection_owner(selection)
        if owner != X.NONE:
            # The area's own window, and the top level that holds it.
            roots = [owner]
            for top in d.screen().root.query_tree().children:
                if any("trayer" in c.lower() for c in wm_class(top)):
                    roots.append(top)
            stack = list(roots)
            while stack:
                w = stack.pop()
                try:
                    children = w.query_tree().children
                except Exception:
                    continue
                for c in children:
                    if any("miru" in k.lower() for k in wm_class(c)):
                        attrs = c.get_attributes()
                        if attrs.map_state == X.IsViewable:
                            print(c.id)
                            return 0
                    stack.append(c)
        time.sleep(0.1)
    return 1


def drop(d, wid, x, y, files):
    root = d.screen().root
    target = d.create_resource_object("window", wid)
    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, override_redirect=True)
    d.flush()
    uri_list = atom(d, "text/uri-list")
    selection = atom(d, "XdndSelection")
    payload = "".join("file://" + urllib.parse.quote(f) + "\r\n" for f in files).encode()
    source.set_selection_owner(selection, X.CurrentTime)
    pos = root.translate_coords(target, x, y)

    def send(kind, words):
        target.send_event(event.ClientMessage(window=target, client_type=atom(d, kind),
                                              data=(32, [source.id] + words)))
        d.flush()

    send("XdndEnter", [5 << 24, uri_list, 0, 0])
    send("XdndPosition", [0, (pos.x << 16) | pos.y, X.CurrentTime, atom(d, "XdndActionCopy")])
    deadline = time.monotonic() + 10
    dropped = False
    while time.monotonic() < deadline:
        if not d.pending_events():
            time.sleep(0.02)
            continue
        e = d.next_event()
        if e.type == X.ClientMessage and e.client_type == atom(d, "XdndStatus"):
            if not dropped:
                if not e.data[1][1] & 1:
                    print("the window refused the drag")
                    send("XdndLeave", [0, 0, 0, 0])
                    return 1
                send("XdndDrop", [0, X.CurrentTime, 0, 0])
                dropped = True
        elif e.type == X.SelectionRequest:
            requestor = e.requestor
            prop = e.property if e.property != X.NONE else e.target
            if e.target == uri_list:
                requestor.change_property(prop, uri_list, 8, payload)
            else:
                prop = X.NONE
            requestor.send_event(event.SelectionNotify(time=e.time, requestor=requestor, selection=e.selection,
                                                       target=e.target, property=prop))
            d.flush()
        elif e.type == X.ClientMessage and e.client_type == atom(d, "XdndFinished"):
            return 0
    print("no answer from the window")
    return 1


def main(argv):
    d = display.Display()
    if argv[1] == "close":
        return close(d, int(argv[2]))
    if argv[1] == "tray-icon":
        return tray_icon(d, float(argv[2]))
    if argv[1] == "drop":
        return drop(d, int(argv[2]), int(argv[3]), int(argv[4]), argv[5:])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
