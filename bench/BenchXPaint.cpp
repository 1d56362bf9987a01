/*
 * Keeps repainting the root window of an X display: 40 coloured stripes in a band that moves down,
 * plus a 128x64 block of fresh noise at a moving spot. Each round is flushed with XSync and
 * followed by a 5 ms sleep until stop is set.
 */
#include "BenchXPaint.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdint>

long PaintUntil(const std::string& display, int w, int h, const std::atomic<bool>& stop) {
    Display* d = XOpenDisplay(display.c_str());
    // -1 means the display could not be opened.
    if (!d) return -1;
    int scr = DefaultScreen(d);
    Window root = RootWindow(d, scr);
    GC gc = DefaultGC(d, scr);
    long rounds = 0;
    uint32_t seed = 1;
    while (!stop) {
        // A band of text-like stripes moves down; one block of noise changes each round.
        int y0 = int(rounds * 7 % h);
        for (int i = 0; i < 40; i++) {
            XSetForeground(d, gc, (rounds * 2654435761u + i * 40503u) & 0xFFFFFF);
            XFillRectangle(d, root, gc, (i * 37) % w, (y0 + i * 3) % h, 60 + i % 7 * 9, 2);
        }
        // Fetching the corner gives an XImage in the screen's own format; every pixel is then
        // overwritten.
        XImage* img = XGetImage(d, root, 0, 0, 128, 64, AllPlanes, ZPixmap);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 128; x++) {
                seed = seed * 1103515245 + 12345;
                XPutPixel(img, x, y, (seed >> 8) & 0xFFFFFF);
            }
        XPutImage(d, root, gc, img, 0, 0, int(rounds * 13 % (w - 128)), int(rounds * 5 % (h - 64)),
                  128, 64);
        XDestroyImage(img);
        // Waits until the server has drawn the round before sleeping.
        XSync(d, False);
        rounds++;
        usleep(5000);
    }
    XCloseDisplay(d);
    return rounds;
}
