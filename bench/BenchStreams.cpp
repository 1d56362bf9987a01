/*
 * Records FramebufferUpdates from a test server child and rebuilds them as byte streams.
 * ServerProcess starts that child and talks to it in lines over its stdin and stdout: a "PORT "
 * line at start, then a "STEP " acknowledgment per "step" command. RecordingIo wraps the TcpSocket
 * and copies every byte read into rec. RecordFromTestServer decodes each update through the
 * session driver's real handlers, so the handlers find where each rectangle ends, and slices rec
 * at offsets taken around each read. UpdateStream reassembles the slices in plain or secure
 * framing.
 */
#include "BenchStreams.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "rfb/Aes.h"
#include "rfb/Handshake.h"
#include "rfb/RfbError.h"
#include "rfb/TcpSocket.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

#ifndef PELORIN_TESTVNCSERVER
// A build-time override. execl does not search PATH, so a bare name resolves against the working
// directory.
#define PELORIN_TESTVNCSERVER "pelorin_testvncserver"
#endif

namespace {

// The test server as a child process, driven through its stdin and stdout.
class ServerProcess {
public:
    // The child gets the read end of one pipe as stdin and the write end of the other as stdout.
    // If exec fails it exits with 127, and waitFor then sees end of file.
    ServerProcess(int width, int height) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::string w = std::to_string(width), h = std::to_string(height);
            execl(PELORIN_TESTVNCSERVER, PELORIN_TESTVNCSERVER, "--width", w.c_str(), "--height",
                  h.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        // The parent closes its copies of the child's ends; without that, read would never return
        // 0 after the child dies, and waitFor would wait out its poll timeout instead of reporting
        // the end.
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // Blocks until a line starting with "PORT " arrives; stoi throws if the rest is not a
        // number.
        port_ = std::stoi(waitFor("PORT "));
    }
    ~ServerProcess() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    void step() {
        send("step");
        // Waiting for the acknowledgment makes the scripted change complete before the caller
        // requests the next update.
        waitFor("STEP ");
    }

private:
    void send(const std::string& line) {
        std::string l = line + "\n";
        if (write(to_, l.data(), l.size()) != ssize_t(l.size()))
            throw std::runtime_error("server gone");
    }
    // Lines not starting with prefix are discarded, and a partial line stays in buf_ for the next
    // call. With buf_ "x\nPORT 5900\n" and prefix "PORT ", "x" is dropped and "5900" returned. A
    // 30 s silence or end of output throws.
    std::string waitFor(const std::string& prefix) {
        for (;;) {
            size_t nl;
            while ((nl = buf_.find('\n')) != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                throw std::runtime_error("test server silent (" + prefix + ")");
            char b[4096];
            ssize_t n = read(from_, b, sizeof b);
            if (n <= 0)
                throw std::runtime_error("test server ended; is it built? " PELORIN_TESTVNCSERVER);
            buf_.append(b, size_t(n));
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, port_ = 0;
    std::string buf_;
};

// A socket whose reads are recorded.
class RecordingIo : public IoHandler {
public:
    explicit RecordingIo(TcpSocket& s) : s_(s) {}
    Bytes rec;
    size_t inputBufferSize() override { return s_.inputBufferSize(); }
    bool waitForData(int ms) override { return s_.waitForData(ms); }
    bool waitForMoreData(int ms) override { return s_.waitForMoreData(ms); }
    // Only reads are recorded; writes pass through unseen, so rec holds server-to-client bytes
    // alone.
    void readExact(uint8_t* dst, size_t n) override {
        s_.readExact(dst, n);
        rec.insert(rec.end(), dst, dst + n);
    }
    size_t readBuffered(Bytes& out, size_t max) override {
        size_t before = out.size();
        size_t n = s_.readBuffered(out, max);
        // Only the tail appended by this read is recorded, since out may already hold earlier
        // bytes.
        rec.insert(rec.end(), out.begin() + long(before), out.end());
        return n;
    }
    bool connected() override { return s_.connected(); }
    void write(const uint8_t* p, size_t n) override { s_.write(p, n); }
    void clearBuffers() override { s_.clearBuffers(); }
    void close() override { s_.close(); }
    void setReadTimeout(int ms) override { s_.setReadTimeout(ms); }
    int readTimeout() const override { return s_.readTimeout(); }

private:
    TcpSocket& s_;
};

void put32(Bytes& b, int32_t v) {
    // Big-endian; 300 gives 00 00 01 2C.
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(uint32_t(v) >> s));
}

}  // namespace

uint64_t Recording::bytes() const {
    uint64_t n = 0;
    // Counts rectangle headers and bodies only, not the 4-byte update headers that UpdateStream
    // adds.
    for (auto& u : updates)
        for (auto& r : u.rects) n += r.header.size() + r.body.size();
    return n;
}

Recording RecordFromTestServer(int width, int height, ColorModel model, int encoding, int steps,
                               int jpegQuality) {
    ServerProcess server(width, height);
    TcpSocket sock;
    sock.host = "127.0.0.1";
    sock.port = server.port();
    sock.setReadTimeout(30000);
    sock.connect();
    RecordingIo io(sock);
    HeadlessHost host;
    host.statusWindows = false;
    ManualClock clock;
    ConnectionSettings bean;
    bean.jpegQuality = jpegQuality;
    SessionDriver canvas(&host, nullptr, clock);
    canvas.setEngine(std::make_unique<RfbConnection>(&io));
    RfbConnection& rfb = *canvas.engine();
    // The handshake runs before the session settings are attached; the pixel format and encodings
    // are then sent on the open connection.
    runHandshake(rfb, RfbConnectOptions());
    canvas.connection = &bean;
    canvas.setColorModel(model);
    canvas.setPixelFormat();
    canvas.preferredEncoding = encoding;
    // The picture only: the replay is about rectangle decoding, not the pointer's shape.
    canvas.requestCursorUpdates = false;
    canvas.setEncodings(false);
    canvas.updateFramebufferSize();

    Recording r;
    r.width = rfb.framebufferWidth();
    r.height = rfb.framebufferHeight();
    r.model = model;
    r.encoding = encoding;
    // Records steps + 1 updates. The first request is non-incremental and covers the whole
    // framebuffer; each later one is incremental and follows one scripted server change.
    for (int u = 0; u <= steps; u++) {
        if (u > 0) server.step();
        rfb.writeFullUpdateRequest(u > 0);
        int mt = -1;
        // Type 3 is read and discarded, type 2 carries no body, and type 0 starts the update. Any
        // other type throws, because its bytes could not be skipped.
        for (;;) {
            if (!rfb.readServerMessageType(mt)) throw std::runtime_error("no message");
            if (mt == 0) break;
            if (mt == 3) {
                rfb.readServerCutText();
            } else if (mt != 2) {
                throw std::runtime_error("expected a FramebufferUpdate, got " + std::to_string(mt));
            }
        }
        const int rects = rfb.readFramebufferUpdate();
        RecordedUpdate up;
        // Offsets a, b and c into rec mark the header start, the body start and the body end. The
        // update header read above sits before the first a and is left out, and UpdateStream
        // rebuilds it.
        for (int i = 0; i < rects; i++) {
            size_t a = io.rec.size();
            const RectHeader hdr = rfb.readFramebufferUpdateRectHdr();
            size_t b = io.rec.size();
            int x = hdr.x, y = hdr.y, w = hdr.w, h = hdr.h;
            switch (hdr.encoding) {
                case 0:
                    canvas.handleRawRect(x, y, w, h);
                    break;
                case 1:
                    canvas.handleCopyRect(x, y, w, h);
                    break;
                case 2:
                    canvas.handleRRERect(x, y, w, h, false);
                    break;
                case 4:
                    canvas.handleRRERect(x, y, w, h, true);
                    break;
                case 5:
                    canvas.handleHextileRect(x, y, w, h);
                    break;
                case 6:
                    canvas.handleZlibRect(x, y, w, h);
                    break;
                case 7:
                    canvas.handleTightRect(x, y, w, h);
                    break;
                case 16:
                    canvas.handleZRLERect(x, y, w, h);
                    break;
                case -224:
                    break;
                case rfbEncodingSupportedMessages:
                    // libvncserver's answer to our encodings list, not part of the picture.
                    rfb.readSupportedMessages(w);
                    // Drops this rectangle's header and payload from rec. Skipping the push keeps
                    // the count that UpdateStream writes equal to the rectangles kept.
                    io.rec.resize(a);
                    continue;
                default:
                    throw std::runtime_error("unexpected encoding " + std::to_string(hdr.encoding));
            }
            size_t c = io.rec.size();
            RecordedRect rr;
            rr.encoding = hdr.encoding;
            rr.header.assign(io.rec.begin() + long(a), io.rec.begin() + long(b));
            rr.body.assign(io.rec.begin() + long(b), io.rec.begin() + long(c));
            up.rects.push_back(std::move(rr));
            // A -224 rectangle has an empty body and ends the update even if the count announced
            // more.
            if (hdr.encoding == -224) break;
        }
        r.updates.push_back(std::move(up));
        // Clearing rec per update keeps the next update's offsets starting from zero.
        io.rec.clear();
    }
    rfb.close();
    return r;
}

Bytes UpdateStream(const Recording& r, bool secure, size_t from, size_t to) {
    Bytes s;
    // Clamping to the update count makes a to of SIZE_MAX, or a from past the end, safe; the
    // latter yields an empty stream.
    for (size_t u = from; u < std::min(to, r.updates.size()); u++) {
        const RecordedUpdate& up = r.updates[u];
        s.push_back(0);
        if (secure) s.push_back(0);
        s.push_back(0);
        // The rectangle count goes out as 16 bits, high byte first.
        s.push_back(uint8_t(up.rects.size() >> 8));
        s.push_back(uint8_t(up.rects.size()));
        for (const RecordedRect& rr : up.rects) {
            s.insert(s.end(), rr.header.begin(), rr.header.end());
            int e = rr.encoding;
            // Only these encodings get a 4-byte body length before the body; others, such as 1, 7
            // and -224, go out as recorded. A 1000-byte body gets 00 00 03 E8.
            if (secure && (e == 0 || e == 2 || e == 4 || e == 5 || e == 6 || e == 16))
                put32(s, int32_t(rr.body.size()));
            s.insert(s.end(), rr.body.begin(), rr.body.end());
        }
    }
    return s;
}

Bytes Encipher(const Bytes& key, const Bytes& plain) {
    // The input is copied and the copy is enciphered in place, so plain is left unchanged.
    Bytes out = plain;
    AesOfb(key).crypt(out.data(), out.size());
    return out;
}
