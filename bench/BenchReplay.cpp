/*
 * Serves the RFB server side over a connected socket. ServeHandshake answers the client's opening
 * with fixed replies and a ServerInit sized from the Recording. After that, each call to
 * ReadClientMessage consumes exactly one client message, so the caller can react to every
 * FramebufferUpdateRequest. Every read waits through ReadAll.
 */
#include "BenchReplay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

// Loops because recv may return fewer than n bytes. Each wait is bounded by poll's 60000 ms. A
// timeout, a recv of 0 (the peer closed) or an error each end it with false.
bool ReadAll(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 60000) <= 0) return false;
        ssize_t r = recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer show as a failed send here rather than a SIGPIPE.
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

bool SkipBytes(int fd, size_t n) {
    // With an n of 0 nothing is read and the call succeeds; otherwise the bytes land in a scratch
    // buffer and are dropped.
    std::vector<uint8_t> b(n);
    return ReadAll(fd, b.data(), n);
}

bool ServeHandshake(int fd, const Recording& rec) {
    uint8_t b[12];
    // The client's 12-byte version string is read but not checked.
    if (!WriteAll(fd, "RFB 003.008\n", 12) || !ReadAll(fd, b, 12)) return false;
    const uint8_t sec[] = {1, 1};
    // One security type is offered, type 1. The client's choice byte is read and not checked, nor
    // is the ClientInit byte after the 4-byte result.
    if (!WriteAll(fd, sec, 2) || !ReadAll(fd, b, 1)) return false;
    const uint8_t ok[4] = {};
    if (!WriteAll(fd, ok, 4) || !ReadAll(fd, b, 1)) return false;
    // Width and height go out big-endian, high byte first; a width of 1920 gives 0x07, 0x80.
    const uint8_t init[] = {uint8_t(rec.width >> 8),
                            uint8_t(rec.width),
                            uint8_t(rec.height >> 8),
                            uint8_t(rec.height),
                            32,
                            24,
                            0,
                            1,
                            0,
                            255,
                            0,
                            255,
                            0,
                            255,
                            16,
                            8,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            5,
                            'b',
                            'e',
                            'n',
                            'c',
                            'h'};
    return WriteAll(fd, init, sizeof init);
}

int ReadClientMessage(int fd) {
    uint8_t t, b[8];
    if (!ReadAll(fd, &t, 1)) return -1;
    bool good;
    switch (t) {
        case 0:  // SetPixelFormat
            good = SkipBytes(fd, 19);
            break;
        case 2:  // SetEncodings
            // Reads a padding byte and a big-endian encoding count, then skips 4 bytes per
            // encoding; a count of 3 skips 12.
            good = ReadAll(fd, b, 3) && SkipBytes(fd, size_t(b[1] << 8 | b[2]) * 4);
            break;
        case 3:  // FramebufferUpdateRequest
            good = SkipBytes(fd, 9);
            break;
        case 4:  // KeyEvent
            good = SkipBytes(fd, 7);
            break;
        case 5:  // PointerEvent
            good = SkipBytes(fd, 5);
            break;
        case 6:  // ClientCutText
            // Three padding bytes and a 32-bit big-endian length; length bytes 00 00 01 00 skip
            // 256 bytes of text.
            good = ReadAll(fd, b, 7) && SkipBytes(fd, size_t(b[3]) << 24 | size_t(b[4]) << 16 |
                                                          size_t(b[5]) << 8 | b[6]);
            break;
        case 150:  // ContinuousUpdates
            good = SkipBytes(fd, 9);
            break;
        case 248:  // Fence
            // The eighth byte is the payload length, skipped after the fixed part.
            good = ReadAll(fd, b, 8) && SkipBytes(fd, b[7]);
            break;
        // An unknown type's length cannot be known, so the stream cannot be resynchronised and the
        // call fails.
        default:
            return -1;
    }
    return good ? t : -1;
}
