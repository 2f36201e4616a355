// Finding a benchmarked program's window on the bench's own X server.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <optional>
#include <sys/types.h>

namespace pellwick::bench {

// For XSetErrorHandler: a window that goes away between two requests is no failure of the bench.
inline int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// The top-level window that process `pid` mapped (_NET_WM_PID) and that is viewable, if it has
// one yet; with `viewable` false, any of its top-level windows.
inline std::optional<Window> window_of(Display* display, pid_t pid, bool viewable = true) {
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None)
        return std::nullopt;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data && items == 1 && format == 32 &&
            *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid)) {
            XWindowAttributes attributes;
            if (!viewable || (XGetWindowAttributes(display, children[i], &attributes) &&
                              attributes.map_state == IsViewable))
                found = children[i];
        }
        if (data)
            XFree(data);
    }
    if (children)
        XFree(children);
    return found;
}

} // namespace pellwick::bench
