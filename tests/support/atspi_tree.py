#!/usr/bin/python3
"""Prints the accessibility tree of the running applications named NAME, one line per object:
depth, role, name, states and the object's place on the screen (x,y,width,height), separated by
tabs. Exits 1 when no such application is there."""
import sys

import pyatspi


def walk(node, depth, out):
    try:
        states = sorted(pyatspi.stateToString(s) for s in node.getState().getStates())
        try:
            box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            place = "%d,%d,%d,%d" % (box.x, box.y, box.width, box.height)
        except NotImplementedError:
            place = ""
        out.append("%d\t%s\t%s\t%s\t%s" % (depth, node.getRoleName(), node.name or "",
                                           ",".join(states), place))
        for index in range(node.childCount):
            child = node.getChildAtIndex(index)
            if child is not None:
                walk(child, depth + 1, out)
    except Exception as failure:  # an object that went away while we read it
        out.append("%d\terror\t%s\t" % (depth, failure))


def main():
    name = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == name:
            walk(app, 0, out)
    print("\n".join(out))
    return 0 if out else 1


sys.exit(main())
