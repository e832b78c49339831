#!/usr/bin/python3
# Reads the program's window through the accessibility bus, as a screen reader
# does. Waits with a deadline, never a fixed sleep.
#   atspi_probe.py bus                         start the accessibility bus (before the program)
#   atspi_probe.py row N TEXT SECONDS          wait until drive row N's cells hold TEXT
#   atspi_probe.py rows SECONDS                print every drive row once the list has one
#   atspi_probe.py unnamed SECONDS             print controls that have no accessible name
import sys
import time

import pyatspi

NAMED_ROLES = {"push button", "check box", "toggle button", "radio button", "combo box", "text",
               "list", "tree", "tree table", "table", "menu item", "tool bar", "page tab", "slider",
               "spin button", "split pane", "status bar"}


def program():
    desk = pyatspi.Registry.getDesktop(0)
    for i in range(desk.childCount):
        app = desk.getChildAtIndex(i)
        if app is not None and app.name == "miru":
            return app
    return None


def find(node, test, depth=0):
    if node is None or depth > 10:
        return None
    if test(node):
        return node
    for i in range(node.childCount):
        hit = find(node.getChildAtIndex(i), test, depth + 1)
        if hit is not None:
            return hit
    return None


def drive_rows():
    app = program()
    tree = find(app, lambda a: a.name == "Drives" and a.getRoleName() in ("tree", "tree table", "table"))
    if tree is None:
        return None
    table = tree.queryTable()
    rows = []
    for r in range(table.nRows):
        rows.append(" | ".join(table.getAccessibleAt(r, c).name for c in range(table.nColumns)))
    return rows


def until(seconds, step):
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = step()
        except Exception:  # the window may be changing under the reader
            value = None
        if value is not None or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def main(argv):
    if argv[1] == "bus":
        pyatspi.Registry.getDesktop(0)
        return 0
    if argv[1] == "row":
        index, text, seconds = int(argv[2]), argv[3], float(argv[4])
        seen = []

        def step():
            rows = drive_rows() or []
            seen[:] = rows
            return rows[index] if index < len(rows) and text in rows[index] else None

        row = until(seconds, step)
        print(row if row is not None else "not seen; rows: %r" % seen)
        return 0 if row is not None else 1
    if argv[1] == "rows":
        rows = until(float(argv[2]), lambda: drive_rows() or None)
        for r in rows or []:
            print(r)
        return 0 if rows else 1
    if argv[1] == "unnamed":
        app = until(float(argv[2]), program)
        if app is None:
            print("no program on the accessibility bus")
            return 1
        out = []

        def walk(node, path, depth=0):
            if node is None or depth > 12:
                return
            role = node.getRoleName()
            here = path + "/" + role + ("(" + node.name + ")" if node.name else "")
            if role in NAMED_ROLES and not node.name and node.getState().contains(pyatspi.STATE_SHOWING):
                out.append(here)
            if role in ("menu", "popup menu", "table cell"):
                return
            for i in range(node.childCount):
                walk(node.getChildAtIndex(i), here, depth + 1)

        walk(app, "")
        for o in out:
            print(o)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
