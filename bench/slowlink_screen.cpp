// A changing desktop for the slow-link benchmark, drawn on the root window of $DISPLAY until
// killed: a video-like region (smooth colour fields moving every frame, a bright disc crossing
// them) and a terminal-like column whose text scrolls up a line per frame, on a still desktop.
// 25 frames a second, the same pictures every run.
//
// Usage: bench_slowlink_screen [FPS]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kVideoX = 60, kVideoY = 90, kVideoW = 960, kVideoH = 540;
constexpr int kTextX = 1080, kTextY = 90, kTextW = 780, kTextH = 900, kLine = 15;

const char* const kWords[] = {"static",    "void",
                              "return",    "include",
                              "namespace", "const",
                              "error:",    "warning",
                              "build",     "ninja",
                              "[42/369]",  "Compiling",
                              "object",    "src/viewer/core",
                              "Linking",   "CXX",
                              "0x7ffd",    "done",
                              "size_t",    "std::vector<uint8_t>",
                              "=",         "{",
                              "}",         "->",
                              "ok"};

}  // namespace

int main(int argc, char** argv) {
    const int fps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    int scr = DefaultScreen(d);
    Window root = RootWindow(d, scr);
    GC gc = XCreateGC(d, root, 0, nullptr);
    const int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);

    // The still desktop: a background, a window frame round each moving part, a task bar.
    XSetForeground(d, gc, 0x3a6ea5);
    XFillRectangle(d, root, gc, 0, 0, unsigned(w), unsigned(h));
    XSetForeground(d, gc, 0xd4d0c8);
    XFillRectangle(d, root, gc, kVideoX - 4, kVideoY - 28, kVideoW + 8, kVideoH + 32);
    XFillRectangle(d, root, gc, kTextX - 4, kTextY - 28, kTextW + 8, kTextH + 32);
    XFillRectangle(d, root, gc, 0, h - 40, unsigned(w), 40);
    XSetForeground(d, gc, 0x0a246a);
    XFillRectangle(d, root, gc, kVideoX, kVideoY - 24, kVideoW, 20);
    XFillRectangle(d, root, gc, kTextX, kTextY - 24, kTextW, 20);
    XSetForeground(d, gc, 0xffffff);
    XDrawString(d, root, gc, kVideoX + 6, kVideoY - 10, "video.mp4", 9);
    XDrawString(d, root, gc, kTextX + 6, kTextY - 10, "Terminal", 8);
    XSetForeground(d, gc, 0x000000);
    XFillRectangle(d, root, gc, kTextX, kTextY, kTextW, kTextH);

    XImage* img = XGetImage(d, root, kVideoX, kVideoY, kVideoW, kVideoH, AllPlanes, ZPixmap);
    if (!img) return 1;
    std::vector<int> wave(1024);
    for (size_t i = 0; i < wave.size(); i++)
        wave[i] = int(64 + 63 * std::sin(double(i) * 2 * M_PI / double(wave.size())));
    uint32_t seed = 7;
    auto next = std::chrono::steady_clock::now();
    for (long t = 0;; t++) {
        // Colour fields drifting at different speeds and angles, like a camera pan over a
        // soft scene; a disc crosses them.
        const int cx = int(kVideoW / 2 + (kVideoW / 3) * std::sin(double(t) / 40));
        const int cy = int(kVideoH / 2 + (kVideoH / 3) * std::cos(double(t) / 27));
        for (int y = 0; y < kVideoH; y++) {
            auto* row = reinterpret_cast<uint32_t*>(img->data + y * img->bytes_per_line);
            const int wy = wave[size_t(y * 2 + t * 5) & 1023];
            const int wy2 = wave[size_t(y + t * 3) & 1023];
            for (int x = 0; x < kVideoW; x++) {
                int r = wave[size_t(x + t * 7) & 1023] + wy;
                int g = wave[size_t((x + y) / 2 + t * 4) & 1023] + wy2;
                int b = wave[size_t((x * 3 - y) / 2 + t * 2) & 1023] + 40;
                const int dx = x - cx, dy = y - cy;
                if (dx * dx + dy * dy < 70 * 70) r = g = b = 250 - (dx * dx + dy * dy) / 60;
                row[x] = uint32_t(std::min(r, 255)) << 16 | uint32_t(std::min(g, 255)) << 8 |
                         uint32_t(std::min(b, 255));
            }
        }
        XPutImage(d, root, gc, img, 0, 0, kVideoX, kVideoY, kVideoW, kVideoH);

        // The terminal scrolls a line and prints a new one at the bottom.
        XCopyArea(d, root, root, gc, kTextX, kTextY + kLine, kTextW, kTextH - kLine, kTextX,
                  kTextY);
        XSetForeground(d, gc, 0x000000);
        XFillRectangle(d, root, gc, kTextX, kTextY + kTextH - kLine, kTextW, kLine);
        std::string line = std::to_string(t) + ":";
        while (line.size() < 110) {
            seed = seed * 1103515245 + 12345;
            line += " ";
            line += kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
        }
        XSetForeground(d, gc, (seed >> 20) % 5 == 0 ? 0xff6060 : 0xc0c0c0);
        XDrawString(d, root, gc, kTextX + 4, kTextY + kTextH - 4, line.data(), int(line.size()));
        XSync(d, False);

        next += std::chrono::microseconds(1000000 / fps);
        std::this_thread::sleep_until(next);
    }
}
