#pragma once
// Runs the session driver's receive loop over a fixed byte stream (plain or enciphered as a
// SecureVNC server would send it) into a small framebuffer, and reads back what it drew and
// what it sent.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rfb/Aes.h"
#include "rfb/MemoryIo.h"
#include "support/SecureVncServer.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

// Server-to-client bytes.
struct Wire {
    Bytes b;
    bool encrypted = false;  // message types twice, rectangle lengths announced

    Wire& u8(int v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    Wire& u16(int v) { return u8(v >> 8).u8(v); }
    Wire& u32(uint32_t v) { return u16(int(v >> 16)).u16(int(v & 0xFFFF)); }
    Wire& s32(int32_t v) { return u32(uint32_t(v)); }
    Wire& bytes(const Bytes& d) {
        b.insert(b.end(), d.begin(), d.end());
        return *this;
    }
    Wire& msgType(int t) {
        u8(t);
        if (encrypted) u8(t);
        return *this;
    }
    Wire& update(int nRects) { return msgType(0).u8(0).u16(nRects); }
    Wire& rectHdr(int x, int y, int w, int h, int32_t enc) {
        return u16(x).u16(y).u16(w).u16(h).s32(enc);
    }
    // Header, the announced length in encrypted mode for the encodings that carry one, body.
    Wire& rect(int x, int y, int w, int h, int32_t enc, const Bytes& body) {
        rectHdr(x, y, w, h, enc);
        if (encrypted && (enc == 0 || enc == 2 || enc == 4 || enc == 5 || enc == 6 || enc == 16))
            s32(int32_t(body.size()));
        return bytes(body);
    }
};

// Body bytes of one rectangle.
struct Body {
    Bytes b;
    int bpp = 4;
    explicit Body(int bytesPerPixel) : bpp(bytesPerPixel) {}
    Body& u8(int v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    Body& u16(int v) { return u8(v >> 8).u8(v); }
    Body& s32(int32_t v) { return u16(int(uint32_t(v) >> 16)).u16(int(uint32_t(v) & 0xFFFF)); }
    Body& bytes(const Bytes& d) {
        b.insert(b.end(), d.begin(), d.end());
        return *this;
    }
    // A wire pixel: 0x00RRGGBB as little-endian 32-bit, or an index byte for 1-byte models.
    Body& pixel(uint32_t v) {
        if (bpp == 4) return u8(int(v & 0xFF)).u8(int(v >> 8 & 0xFF)).u8(int(v >> 16 & 0xFF)).u8(0);
        return u8(int(v));
    }
    // A ZRLE CPIXEL.
    Body& cpixel(uint32_t v) {
        if (bpp == 4) return u8(int(v & 0xFF)).u8(int(v >> 8 & 0xFF)).u8(int(v >> 16 & 0xFF));
        return u8(int(v));
    }
};

// One deflate stream shared by consecutive rectangles, flushed after each, as servers do.
class Deflater {
public:
    // windowBits as deflateInit2 takes them: 15 zlib, 31 gzip.
    explicit Deflater(int windowBits = 15) {
        deflateInit2(&z_, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    }
    ~Deflater() { deflateEnd(&z_); }
    Bytes compress(const Bytes& in) {
        Bytes out(in.size() + in.size() / 100 + 1024);
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = uInt(in.size());
        z_.next_out = out.data();
        z_.avail_out = uInt(out.size());
        deflate(&z_, Z_SYNC_FLUSH);
        out.erase(out.end() - long(z_.avail_out), out.end());
        return out;
    }

private:
    z_stream z_{};
};

// The colour a 1-byte pixel shows in a model (independent of the driver's tables).
inline uint32_t ExpectedIndexColor(ColorModel m, int p) {
    auto c = [](int r, int g, int b) {
        return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
    };
    static const int lv3[8] = {0x00, 0x24, 0x49, 0x6D, 0x92, 0xB6, 0xDB, 0xFF};
    switch (m) {
        case C64:
        case C4:
            return c((p >> 4 & 3) * 0x55, (p >> 2 & 3) * 0x55, (p & 3) * 0x55);
        case C8:
        case C2:
            return c(p & 4 ? 255 : 0, p & 2 ? 255 : 0, p & 1 ? 255 : 0);
        default:
            return c(lv3[p & 7], lv3[p >> 3 & 7], (p >> 6 & 3) * 0x55);
    }
}

class CanvasRun {
public:
    static inline const Bytes kKey = Bytes(16, 0x5A);

    CanvasRun(int width, int height, ColorModel model, bool encrypted = false)
        : canvas(&host, nullptr, clock), encrypted_(encrypted) {
        host.statusWindows = false;
        host.visible = true;  // errors in the loop reach the caller as they do with a shown viewer
        width_ = width;
        height_ = height;
        model_ = model;
    }

    // Runs the receive loop over the bytes; returns the error that ended it.
    std::string run(const Wire& w) {
        io = std::make_unique<MemoryIo>(encrypted_ ? AesOfbServer(kKey, w.b) : w.b);
        canvas.setEngine(std::make_unique<RfbConnection>(io.get()));
        RfbConnection& r = *canvas.engine();
        r.changeServerInfo([&](ServerInfo& info) {
            info.framebufferWidth = width_;
            info.framebufferHeight = height_;
            info.inNormalProtocol = true;
        });
        if (encrypted_) {
            r.stream()->isEncrypted = true;
            r.stream()->decryptCipher = std::make_unique<AesOfb>(kKey);
            r.stream()->encryptCipher = std::make_unique<AesOfb>(kKey);
            r.stream()->xferWaitMs = 0;
            r.stream()->xferSleepMs = 0;
            r.stream()->xferMaxPasses = 2;
            r.stream()->xferCheckEvery = 1000;  // a missing byte is a read time-out, not a close
        }
        canvas.connection = &bean;
        canvas.setColorModel(model_);
        canvas.setPixelFormat();
        canvas.updateFramebufferSize();
        if (prefill) {
            std::lock_guard<std::mutex> g(canvas.framebufferLock());
            std::fill_n(canvas.framebuffer()->pixels(), size_t(width_) * height_, prefillColor);
        }
        try {
            canvas.processNormalProtocol();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(ended without error)";
    }

    // The framebuffer as it stands.
    std::vector<uint32_t> fb() {
        std::lock_guard<std::mutex> g(canvas.framebufferLock());
        const Framebuffer& d = *canvas.framebuffer();
        return std::vector<uint32_t>(d.pixels(), d.pixels() + size_t(d.width()) * d.height());
    }

    // Client messages written, deciphered, after the pixel format set up by the fixture.
    Bytes sent() const {
        Bytes s = io ? io->written : Bytes();
        if (encrypted_) s = AesOfbServer(kKey, s);
        return s;
    }

    HeadlessHost host;
    ManualClock clock;
    std::unique_ptr<MemoryIo> io;
    ConnectionSettings bean;
    SessionDriver canvas;
    bool prefill = true;
    uint32_t prefillColor = 0xFF123456u;

private:
    bool encrypted_;
    int width_ = 0, height_ = 0;
    ColorModel model_ = C24bit;
};

// A client message as the tests look at it.
struct ClientMsg {
    int type = -1;
    Bytes body;  // bytes after the type byte
};

// Splits the client's byte stream into messages (the kinds the driver sends).
inline std::vector<ClientMsg> SplitClientMessages(const Bytes& s, bool encrypted = false) {
    std::vector<ClientMsg> out;
    size_t i = 0;
    auto take = [&](size_t n) {
        Bytes r(s.begin() + long(i), s.begin() + long(std::min(s.size(), i + n)));
        i += n;
        return r;
    };
    while (i < s.size()) {
        ClientMsg m;
        m.type = s[i++];
        if (encrypted) i++;
        switch (m.type) {
            case 0:
                m.body = take(19);
                break;
            case 2: {
                int n = s[i + 1] << 8 | s[i + 2];
                m.body = take(3 + 4 * size_t(n));
                break;
            }
            case 3:
                m.body = take(9);
                break;
            case 13:
                break;
            default:
                m.body = take(s.size() - i);
        }
        out.push_back(m);
    }
    return out;
}

// The update requests sent, as "F x y w h" (full) or "I x y w h" (incremental).
inline std::vector<std::string> UpdateRequests(const Bytes& s, bool encrypted = false) {
    std::vector<std::string> out;
    for (const ClientMsg& m : SplitClientMessages(s, encrypted)) {
        if (m.type != 3 || m.body.size() < 9) continue;
        const Bytes& b = m.body;
        out.push_back(std::string(b[0] ? "I " : "F ") + std::to_string(b[1] << 8 | b[2]) + " " +
                      std::to_string(b[3] << 8 | b[4]) + " " + std::to_string(b[5] << 8 | b[6]) +
                      " " + std::to_string(b[7] << 8 | b[8]));
    }
    return out;
}
