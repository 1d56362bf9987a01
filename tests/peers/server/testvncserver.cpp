// pelorin_testvncserver: a VNC server with known framebuffer content, built on libvncserver,
// for tests that need to compare what the viewer decoded with what the server holds.
//
// Usage: pelorin_testvncserver [--width N] [--height N] [--port N] [--password PW]
//                              [--name TEXT] [--minor N] [--filexfer]
//   --port 0 (the default) binds a free loopback port. The server listens on 127.0.0.1 only.
//   --minor announces RFB 3.N (default 8); --filexfer allows UltraVNC file transfer.
//
// Once listening it prints "PORT <n>" on stdout. It then reads commands, one per line, on stdin:
//   step         apply the next change of the scripted sequence, answer "STEP <n>"
//   dump <path>  write the framebuffer as width*height 32-bit little-endian 0xFFRRGGBB pixels,
//                row by row, answer "DUMPED <path>"
//   chat <text>  send a text-chat message to every client, answer "CHATSENT"
//   quit         exit (end of stdin does the same)
// What clients do is reported on stdout, one line each: "CLIENT connected", "CLIENT gone",
// "KEY <down> <keysym hex>", "POINTER <mask> <x> <y>", "CUT <hex bytes>", "CHAT <hex bytes>",
// "CHAT open|close|finished", "SERVERINPUT <status>", "SW <x> <y>".
//
// The picture is a pure function of the size and the steps applied: a gradient, solid areas with
// sharp-edged rectangles (RRE and Hextile subrects), text-like glyph cells, a checkerboard and
// noise. Steps cycle through a CopyRect move, a solid fill, new text and a CopyRect scroll.
// libvncserver serves every standard encoding (Raw, CopyRect, RRE, CoRRE, Hextile, Zlib, ZRLE)
// in whatever pixel format the client asks for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rfb/rfb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

rfbScreenInfoPtr gScreen = nullptr;
std::vector<uint32_t> gFb;  // 0x00RRGGBB per pixel
int gW = 640, gH = 480;
int gStep = 0;

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string Hex(const char* p, int n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(p[i]);
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

uint64_t Mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

const uint32_t kPalette[8] = {0xE02020, 0x20C040, 0x2040E0, 0xF0D000,
                              0xC020C0, 0x00C0C0, 0xFFFFFF, 0x000000};

void Put(int x, int y, uint32_t c) {
    if (x >= 0 && y >= 0 && x < gW && y < gH) gFb[size_t(y) * gW + x] = c & 0xFFFFFF;
}

void Fill(int x1, int y1, int x2, int y2, uint32_t c) {
    for (int y = y1; y < y2; ++y)
        for (int x = x1; x < x2; ++x) Put(x, y, c);
}

// Glyph cells of 8x12 pixels with a 5x7 pattern each; every seventh cell is blank like a space.
void DrawText(int x1, int y1, int x2, int y2, uint64_t seed) {
    Fill(x1, y1, x2, y2, 0xF0F0E8);
    int idx = 0;
    for (int cy = y1; cy + 12 <= y2; cy += 12) {
        for (int cx = x1; cx + 8 <= x2; cx += 8, ++idx) {
            if (idx % 7 == 6) continue;
            uint64_t bits = Mix(seed * 1000003u + uint64_t(idx));
            for (int r = 0; r < 7; ++r)
                for (int c = 0; c < 5; ++c)
                    if (bits >> (r * 5 + c) & 1) Put(cx + 1 + c, cy + 2 + r, 0x202040);
        }
    }
}

void DrawInitial() {
    const int qw = gW / 2, qh = gH / 2;
    // Top left: smooth gradient.
    for (int y = 0; y < qh; ++y)
        for (int x = 0; x < qw; ++x) {
            uint32_t r = uint32_t(255 * x / (qw > 1 ? qw - 1 : 1));
            uint32_t g = uint32_t(255 * y / (qh > 1 ? qh - 1 : 1));
            uint32_t b = 128 + uint32_t((x + y) & 63);
            Put(x, y, r << 16 | g << 8 | b);
        }
    // Top right: solid background with sharp-edged rectangles and one-pixel lines.
    Fill(qw, 0, gW, qh, 0x103060);
    const int rw = gW - qw;
    for (int i = 0; i < 12; ++i) {
        int x = qw + (i * 37) % (rw > 10 ? rw - 10 : 1);
        int y = (i * 53) % (qh > 10 ? qh - 10 : 1);
        int w = 4 + (i * 13) % (rw / 3 + 1);
        int h = 3 + (i * 7) % (qh / 3 + 1);
        Fill(x, y, std::min(x + w, gW), std::min(y + h, qh), kPalette[i % 8]);
    }
    for (int y = 2; y < qh; y += 17) Fill(qw, y, gW, y + 1, 0xFFFF00);
    // Bottom left: text.
    DrawText(0, qh, qw, gH, 0);
    // Bottom right: checkerboard, a diagonal line, then noise.
    const int nx = qw + rw / 2;
    for (int y = qh; y < gH; ++y) {
        for (int x = qw; x < nx; ++x) Put(x, y, ((x / 8 + y / 8) & 1) ? 0xFFFFFF : 0x000000);
        for (int x = nx; x < gW; ++x)
            Put(x, y, uint32_t(Mix(uint64_t(y) * 65537u + uint64_t(x))) & 0xFFFFFF);
    }
    for (int i = 0; i < std::min(nx - qw, gH - qh); ++i) Put(qw + i, qh + i, 0xFF0000);
}

void MarkAll(int x1, int y1, int x2, int y2) {
    rfbMarkRectAsModified(gScreen, std::max(0, x1), std::max(0, y1), std::min(gW, x2),
                          std::min(gH, y2));
}

// Moves a block so that clients asking for CopyRect get one. Source = destination - (dx, dy).
void CopyBlock(int x1, int y1, int x2, int y2, int dx, int dy) {
    x1 = std::max(0, x1), y1 = std::max(0, y1), x2 = std::min(gW, x2), y2 = std::min(gH, y2);
    if (x2 <= x1 || y2 <= y1) return;
    rfbDoCopyRect(gScreen, x1, y1, x2, y2, dx, dy);
}

void Step() {
    ++gStep;
    const int n = gStep;
    switch ((n - 1) % 4) {
        case 0: {  // move a piece of the gradient down and right, overlapping its source
            int x1 = gW / 16 + gW / 8 + n % 3, y1 = gH / 16 + gH / 8;
            CopyBlock(x1, y1, x1 + gW / 4, y1 + gH / 4, gW / 8 + n % 3, gH / 8);
            break;
        }
        case 1: {  // a solid block with a frame
            int x1 = gW / 2 + gW / 10, y1 = gH / 10, x2 = x1 + gW / 5, y2 = y1 + gH / 6;
            Fill(x1, y1, x2, y2, kPalette[n % 8]);
            Fill(x1, y1, x2, y1 + 1, kPalette[(n + 3) % 8]);
            Fill(x1, y2 - 1, x2, y2, kPalette[(n + 3) % 8]);
            MarkAll(x1, y1, x2, y2);
            break;
        }
        case 2:  // new text
            DrawText(0, gH / 2, gW / 2, gH, uint64_t(n));
            MarkAll(0, gH / 2, gW / 2, gH);
            break;
        default: {  // scroll everything up by nine rows, new stripes at the bottom
            const int s = std::min(9, gH - 1);
            CopyBlock(0, 0, gW, gH - s, 0, -s);
            for (int y = gH - s; y < gH; ++y)
                for (int x = 0; x < gW; ++x) Put(x, y, kPalette[(x / 5 + y + n) % 8]);
            MarkAll(0, gH - s, gW, gH);
            break;
        }
    }
    Say("STEP %d", n);
}

bool Dump(const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint8_t> out(gFb.size() * 4);
    for (size_t i = 0; i < gFb.size(); ++i) {
        uint32_t p = gFb[i] | 0xFF000000u;
        out[i * 4] = uint8_t(p), out[i * 4 + 1] = uint8_t(p >> 8);
        out[i * 4 + 2] = uint8_t(p >> 16), out[i * 4 + 3] = uint8_t(p >> 24);
    }
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    return fclose(f) == 0 && ok;
}

void SendChatToAll(const std::string& text) {
    rfbClientIteratorPtr it = rfbGetClientIterator(gScreen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it))
        rfbSendTextChatMessage(cl, uint32_t(text.size()), const_cast<char*>(text.c_str()));
    rfbReleaseClientIterator(it);
}

// Returns false when the controlling side asked to quit or went away.
bool HandleCommand(const std::string& line) {
    if (line == "quit") return false;
    if (line == "step") {
        Step();
    } else if (line.rfind("dump ", 0) == 0) {
        std::string path = line.substr(5);
        if (Dump(path))
            Say("DUMPED %s", path.c_str());
        else
            Say("ERROR dump %s", path.c_str());
    } else if (line.rfind("chat ", 0) == 0) {
        SendChatToAll(line.substr(5));
        Say("CHATSENT");
    } else if (!line.empty()) {
        Say("ERROR unknown command %s", line.c_str());
    }
    return true;
}

void OnClientGone(rfbClientPtr) {
    Say("CLIENT gone");
}

rfbNewClientAction OnNewClient(rfbClientPtr cl) {
    cl->clientGoneHook = OnClientGone;
    Say("CLIENT connected");
    return RFB_CLIENT_ACCEPT;
}

void OnKey(rfbBool down, rfbKeySym key, rfbClientPtr) {
    Say("KEY %d %x", down ? 1 : 0, unsigned(key));
}

void OnPointer(int mask, int x, int y, rfbClientPtr cl) {
    Say("POINTER %d %d %d", mask, x, y);
    rfbDefaultPtrAddEvent(mask, x, y, cl);
}

void OnCutText(char* str, int len, rfbClientPtr) {
    Say("CUT %s", Hex(str, len).c_str());
}

void OnTextChat(rfbClientPtr, int length, char* string) {
    switch (uint32_t(length)) {
        case rfbTextChatOpen:
            Say("CHAT open");
            break;
        case rfbTextChatClose:
            Say("CHAT close");
            break;
        case rfbTextChatFinished:
            Say("CHAT finished");
            break;
        default:
            Say("CHAT %s", Hex(string, length).c_str());
    }
}

void OnServerInput(rfbClientPtr, int status) {
    Say("SERVERINPUT %d", status);
}
void OnSingleWindow(rfbClientPtr, int x, int y) {
    Say("SW %d %d", x, y);
}

int Listen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void Usage() {
    fprintf(stderr,
            "usage: pelorin_testvncserver [--width N] [--height N] [--port N] [--password PW] "
            "[--name TEXT] [--minor N] [--filexfer]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, minor = 8;
    std::string password, name = "pelorin test server";
    bool fileXfer = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (a == "--width")
            gW = atoi(next().c_str());
        else if (a == "--height")
            gH = atoi(next().c_str());
        else if (a == "--port")
            port = atoi(next().c_str());
        else if (a == "--password")
            password = next();
        else if (a == "--name")
            name = next();
        else if (a == "--minor")
            minor = atoi(next().c_str());
        else if (a == "--filexfer")
            fileXfer = true;
        else
            Usage();
    }
    if (gW < 16 || gH < 16 || gW > 4096 || gH > 4096 || port < 0 || port > 65535) Usage();

    int listenFd = Listen(port);
    if (listenFd < 0) {
        perror("listen");
        return 1;
    }

    gFb.assign(size_t(gW) * gH, 0);
    DrawInitial();

    int fakeArgc = 1;
    gScreen = rfbGetScreen(&fakeArgc, argv, gW, gH, 8, 3, 4);
    if (!gScreen) return 1;
    // Pixels are 0x00RRGGBB in host order.
    gScreen->serverFormat.depth = 24;
    gScreen->serverFormat.redShift = 16;
    gScreen->serverFormat.greenShift = 8;
    gScreen->serverFormat.blueShift = 0;
    gScreen->frameBuffer = reinterpret_cast<char*>(gFb.data());
    gScreen->desktopName = name.c_str();
    gScreen->alwaysShared = TRUE;
    // A drawn cursor would make the pixels differ from the dump: use one with an empty mask.
    char shape[] = " ", mask[] = " ";
    rfbCursorPtr cursor = rfbMakeXCursor(1, 1, shape, mask);
    gScreen->cursor = cursor;
    gScreen->port = 0;  // we accept ourselves, on loopback only
    gScreen->ipv6port = 0;
    gScreen->httpPort = 0;
    gScreen->protocolMinorVersion = minor;
    gScreen->permitFileTransfer = fileXfer ? TRUE : FALSE;
    gScreen->newClientHook = OnNewClient;
    gScreen->kbdAddEvent = OnKey;
    gScreen->ptrAddEvent = OnPointer;
    gScreen->setXCutText = OnCutText;
    gScreen->setTextChat = OnTextChat;
    gScreen->setServerInput = OnServerInput;
    gScreen->setSingleWindow = OnSingleWindow;
    const char* passwords[2] = {password.c_str(), nullptr};
    if (!password.empty()) {
        gScreen->authPasswdData = static_cast<void*>(passwords);
        gScreen->passwordCheck = rfbCheckPasswordByList;
    }
    rfbInitServer(gScreen);

    Say("PORT %d", BoundPort(listenFd));

    std::string pending;
    bool running = true;
    while (running) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, 0) > 0) {
            if (fds[0].revents & POLLIN) {
                int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                    rfbNewClient(gScreen, fd);
                }
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
                if (n <= 0) {
                    running = false;
                } else {
                    pending.append(buf, size_t(n));
                    size_t nl;
                    while (running && (nl = pending.find('\n')) != std::string::npos) {
                        std::string line = pending.substr(0, nl);
                        pending.erase(0, nl + 1);
                        if (!line.empty() && line.back() == '\r') line.pop_back();
                        running = HandleCommand(line);
                    }
                }
            }
        }
        rfbProcessEvents(gScreen, 5000);
    }
    rfbShutdownServer(gScreen, TRUE);
    close(listenFd);
    gScreen->frameBuffer = nullptr;
    gScreen->cursor = nullptr;
    rfbScreenCleanup(gScreen);
    rfbFreeCursor(cursor);
    return 0;
}
