// A window over the whole X screen that logs the keyboard and pointer events it gets, one line
// each on stdout, so a test can see what a VNC server made of the input it was sent.
//
//   pelorin_xevlog :DISPLAY
//
// Lines (each flushed at once):
//   READY <width> <height>                       mapped and holding the keyboard focus
//   KeyPress|KeyRelease <keysym hex> <name> <text hex|-> <state hex> <keycode>
//   ButtonPress|ButtonRelease <x> <y> <button> <state hex>
//   Motion <x> <y> <state hex>
//   # <anything>                                 diagnostics
// The text is what a key press types, as hex bytes ("-" for none and for releases): UTF-8 from
// the input method, or XLookupString's bytes when there is none ("# no input method"). Exits on
// EOF of stdin or when the X connection breaks.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string Hex(const char* bytes, int n) {
    if (n <= 0) return "-";
    std::string out;
    char buf[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", unsigned(static_cast<unsigned char>(bytes[i])));
        out += buf;
    }
    return out;
}

void Line(const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string HexNum(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

void LogKey(XKeyEvent& ev, XIC ic) {
    char text[64] = {};
    KeySym sym = NoSymbol;
    // The keysym the server's keymap and the modifier state give, as any Xlib client sees it.
    int n = XLookupString(&ev, text, sizeof text - 1, &sym, nullptr);
    std::string typed;
    if (ev.type == KeyPress) {
        typed.assign(text, size_t(n > 0 ? n : 0));
        if (ic) {
            // The input method gives UTF-8 also for keysyms beyond Latin-1.
            char buf[64] = {};
            Status st = 0;
            KeySym unused = NoSymbol;
            int m = Xutf8LookupString(ic, &ev, buf, sizeof buf - 1, &unused, &st);
            typed.assign(buf, size_t(st == XLookupChars || st == XLookupBoth ? m : 0));
        }
    }
    const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
    Line(std::string(ev.type == KeyPress ? "KeyPress " : "KeyRelease ") + HexNum(sym) + " " +
         (name ? name : "?") + " " + Hex(typed.data(), int(typed.size())) + " " + HexNum(ev.state) +
         " " + std::to_string(ev.keycode));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s :DISPLAY\n", argv[0]);
        return 2;
    }
    std::setlocale(LC_ALL, "C.UTF-8");
    Display* dpy = XOpenDisplay(argv[1]);
    if (!dpy) {
        std::fprintf(stderr, "cannot open display %s\n", argv[1]);
        return 1;
    }
    const int screen = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy, screen);
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask | FocusChangeMask;
    Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, unsigned(w), unsigned(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);

    // An input method for UTF-8 text of keysyms beyond Latin-1; plain XLookupString without one.
    XIC ic = nullptr;
    if (XSupportsLocale()) {
        XSetLocaleModifiers("@im=none");
        if (XIM im = XOpenIM(dpy, nullptr, nullptr, nullptr))
            ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                           win, XNFocusWindow, win, nullptr);
    }
    if (!ic) Line("# no input method, text from XLookupString");

    XMapRaised(dpy, win);
    XEvent ev;
    do {
        XWindowEvent(dpy, win, StructureNotifyMask, &ev);
    } while (ev.type != MapNotify);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    if (focus != win) {
        std::fprintf(stderr, "the window did not get the keyboard focus\n");
        return 1;
    }
    Line("READY " + std::to_string(w) + " " + std::to_string(h));

    const int xfd = ConnectionNumber(dpy);
    for (;;) {
        while (XPending(dpy) > 0) {
            XNextEvent(dpy, &ev);
            if (XFilterEvent(&ev, None)) continue;
            switch (ev.type) {
                case KeyPress:
                case KeyRelease:
                    LogKey(ev.xkey, ic);
                    break;
                case ButtonPress:
                case ButtonRelease:
                    Line(std::string(ev.type == ButtonPress ? "ButtonPress " : "ButtonRelease ") +
                         std::to_string(ev.xbutton.x) + " " + std::to_string(ev.xbutton.y) + " " +
                         std::to_string(ev.xbutton.button) + " " + HexNum(ev.xbutton.state));
                    break;
                case MotionNotify:
                    Line("Motion " + std::to_string(ev.xmotion.x) + " " +
                         std::to_string(ev.xmotion.y) + " " + HexNum(ev.xmotion.state));
                    break;
                case MappingNotify:
                    // The server added a keysym to its keymap; Xlib's cached copy is stale.
                    XRefreshKeyboardMapping(&ev.xmapping);
                    Line("# mapping changed");
                    break;
                case FocusOut:
                    // Pointer-related focus events are harmless; others explain missing keys.
                    if (ev.xfocus.detail != NotifyPointer)
                        Line("# focus lost, mode " + std::to_string(ev.xfocus.mode) + " detail " +
                             std::to_string(ev.xfocus.detail));
                    break;
                default:
                    break;
            }
        }
        pollfd p[2] = {{xfd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char c;
            if (read(0, &c, 1) <= 0) break;
        }
        if (p[0].revents & (POLLHUP | POLLERR)) break;
        // XPending reads the socket; an X error there ends the process through Xlib's handler.
    }
    XCloseDisplay(dpy);
    return 0;
}
