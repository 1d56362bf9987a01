// Xlib stays in this file: its macros (Status, Bool, None) clash with Qt and GoogleTest.
#include "services/companion/XScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>

// Paints a picture with sharp edges, gradients and noise onto the root window, and reads the
// whole screen back as 0xRRGGBB values.
std::vector<uint32_t> PaintAndRead(const std::string& display, int kW, int kH) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("cannot open " + display);
    int scr = DefaultScreen(d);
    Window root = RootWindow(d, scr);
    XImage* img = XGetImage(d, root, 0, 0, kW, kH, AllPlanes, ZPixmap);
    uint32_t seed = 12345;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            uint32_t v;
            if (x < kW / 3)
                v = uint32_t(x * 255 / kW) << 16 | uint32_t(y * 255 / kH) << 8 | 0x40;
            else if (x < 2 * kW / 3)
                v = ((x / 8 + y / 8) % 2) ? 0xFFFFFF : 0x1020C0;
            else {
                seed = seed * 1103515245 + 12345;
                v = (seed >> 8) & 0xFFFFFF;
            }
            XPutPixel(img, x, y, v);
        }
    XPutImage(d, root, DefaultGC(d, scr), img, 0, 0, 0, 0, kW, kH);
    XDestroyImage(img);
    XSync(d, False);
    XImage* back = XGetImage(d, root, 0, 0, kW, kH, AllPlanes, ZPixmap);
    std::vector<uint32_t> px(size_t(kW) * kH);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            px[size_t(y) * kW + size_t(x)] = uint32_t(XGetPixel(back, x, y)) & 0xFFFFFF;
    XDestroyImage(back);
    // The pointer where the test expects it: x11vnc draws it into its framebuffer (which the
    // X screen never holds), at the origin until it has asked where it is.
    XWarpPointer(d, None, root, 0, 0, 0, 0, 0, 0);
    XSync(d, False);
    XCloseDisplay(d);
    return px;
}
