#include "rfb/SecureVncRelay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rfb/Aes.h"
#include "rfb/SecureVncAead.h"

namespace {

// Larger than anything an honest server or client sends in one message.
constexpr int64_t kMaxBody = 256 << 20;

uint16_t u16(const Bytes& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}

int32_t s32(const Bytes& b, size_t at) {
    return int32_t(uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
                   b[at + 3]);
}

void putS32(Bytes& b, int32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(uint32_t(v) >> s));
}

uint8_t getU8(RelayStream& c) {
    uint8_t v;
    c.readExact(&v, 1);
    return v;
}

// Reads n more bytes from c onto the end of b. The buffer grows with the bytes that arrived,
// not with the announced length, so a few bytes cannot make us hold 256 MiB.
void appendBytes(Bytes& b, RelayStream& c, int64_t n) {
    if (n < 0 || n > kMaxBody) throw RelayFramingError("implausible length " + std::to_string(n));
    constexpr int64_t kPiece = 1 << 20;
    while (n > 0) {
        size_t k = size_t(std::min(n, kPiece));
        size_t at = b.size();
        b.resize(at + k);
        c.readExact(b.data() + at, k);
        n -= int64_t(k);
    }
}

Bytes readBytes(RelayStream& c, int64_t n) {
    Bytes b;
    appendBytes(b, c, n);
    return b;
}

// Reads n bytes over, in pieces.
void skipBytes(RelayStream& c, int64_t n) {
    uint8_t piece[4096];
    while (n > 0) {
        size_t k = size_t(std::min<int64_t>(n, sizeof piece));
        c.readExact(piece, k);
        n -= int64_t(k);
    }
}

// A Tight pixel of the pixel format at b[at]: three bytes for 32-bit true colour with 8 bits
// per component, else the whole pixel.
int tightPixelBytes(const Bytes& b, size_t at) {
    const bool rgb888 = b[at] == 32 && b[at + 1] == 24 && b[at + 3] != 0 && u16(b, at + 4) == 255 &&
                        u16(b, at + 6) == 255 && u16(b, at + 8) == 255;
    return rgb888 ? 3 : b[at] / 8;
}

// Cut text's body after its signed length: a negative one is the extended clipboard form,
// whose body is as long as the length's magnitude.
int64_t cutTextBody(int32_t len) {
    return len >= 0 ? int64_t(len) : -int64_t(len);
}

int versionMinor(const std::string& v) {
    if (v.size() != 12 || v.compare(0, 4, "RFB ") != 0 || v[7] != '.' || v[11] != '\n')
        throw RelayFramingError("not an RFB version message");
    if (std::atoi(v.substr(4, 3).c_str()) != 3) return 8;
    return std::atoi(v.substr(8, 3).c_str());
}

// A failure reason (32-bit length and text) from server to client; ends the session.
[[noreturn]] void relayReason(RelayStream& srv, RelayStream& cli, const std::string& what) {
    Bytes b = readBytes(srv, 4);
    appendBytes(b, srv, s32(b, 0));
    cli.write(b);
    throw RelayFramingError(what + ": " + std::string(b.begin() + 4, b.end()));
}

void relayVncAuth(RelayStream& srv, RelayStream& cli) {
    cli.write(readBytes(srv, 16));
    srv.write(readBytes(cli, 16));
}

// n more bytes of a message whose head is m: small bodies join m (one write for the whole
// message); large ones go on in pieces after it, so a long text or file chunk never sits in
// memory whole. Afterwards m holds what is still to be written.
void passOn(Bytes& m, RelayStream& from, RelayStream& to, int64_t n) {
    constexpr int64_t kPiece = 64 * 1024;
    if (n < 0) throw RelayFramingError("negative length " + std::to_string(n));
    if (n <= kPiece) {
        appendBytes(m, from, n);
        return;
    }
    to.write(m);
    m.clear();
    Bytes piece(static_cast<size_t>(kPiece));
    while (n > 0) {
        size_t k = size_t(std::min(n, kPiece));
        from.readExact(piece.data(), k);
        to.write(piece.data(), k);
        n -= int64_t(k);
    }
}

// The body of a file-transfer message after its type: content type, parameter, size and
// length, the data, and the high word of the size that a file offer (client, content 8) and
// a file header (server, content 4) carry after their data. A header for a file the server
// cannot open (size -1) has no high word, and the viewer reads none there.
void streamFileTransfer(Bytes& m, RelayStream& from, RelayStream& to, bool fromServer) {
    size_t at = m.size();
    appendBytes(m, from, 11);
    uint8_t content = m[at];
    int32_t size = s32(m, at + 3);
    passOn(m, from, to, uint32_t(s32(m, at + 7)));
    if (!fromServer && content == 8) appendBytes(m, from, 4);
    if (fromServer && content == 4 && size != -1) appendBytes(m, from, 4);
}

// A client's file-transfer message for a server without file transfer: read over; its
// permission request (abort with parameter 3, or an access request) gets the answer that
// file transfer is not offered, between two server messages.
void absorbFileTransfer(Bytes& m, RelayStream& cli, RelayState& st) {
    appendBytes(m, cli, 11);
    const uint8_t content = m[1];
    const int param = m[2] | m[3] << 8;
    skipBytes(cli, uint32_t(s32(m, 8)));
    if (content == 8) skipBytes(cli, 4);
    if (!((content == 7 && param == 3) || content == 14)) return;
    Bytes answer{7, 7, 14, 0, 0};
    putS32(answer, kRelayFileTransferNotOffered);
    putS32(answer, 0);
    std::lock_guard<std::mutex> g(st.serverMessage);
    cli.write(answer);
}

// The encoded data of one rectangle, read in full so that its length can go before it.
Bytes readBody(RelayStream& srv, int32_t enc, int w, int h, int bpp) {
    Bytes b;
    switch (enc) {
        case 0:
            appendBytes(b, srv, int64_t(w) * h * bpp);
            break;
        case 2:
        case 4: {
            appendBytes(b, srv, 4 + bpp);
            int64_t n = uint32_t(s32(b, 0));
            appendBytes(b, srv, n * (bpp + (enc == 2 ? 8 : 4)));
            break;
        }
        case 5:
            for (int ty = 0; ty < h; ty += 16)
                for (int tx = 0; tx < w; tx += 16) {
                    int tw = std::min(16, w - tx), th = std::min(16, h - ty);
                    uint8_t sub = getU8(srv);
                    b.push_back(sub);
                    if (sub & 1) {  // Raw: the other bits do not count
                        appendBytes(b, srv, int64_t(tw) * th * bpp);
                        continue;
                    }
                    appendBytes(b, srv, ((sub & 2) ? bpp : 0) + ((sub & 4) ? bpp : 0));
                    if (sub & 8) {
                        uint8_t n = getU8(srv);
                        b.push_back(n);
                        appendBytes(b, srv, int64_t(n) * ((sub & 16) ? bpp + 2 : 2));
                    }
                }
            break;
        case 6:
        case 16:
            // The count covers the zlib length field as well.
            appendBytes(b, srv, 4);
            appendBytes(b, srv, uint32_t(s32(b, 0)));
            break;
    }
    return b;
}

// A Tight length: one to three bytes, seven bits each but all eight in the third.
int64_t appendCompactLength(Bytes& b, RelayStream& srv) {
    int64_t len = 0;
    for (int i = 0; i < 3; i++) {
        const uint8_t c = getU8(srv);
        b.push_back(c);
        len |= int64_t(i == 2 ? c : c & 0x7F) << (7 * i);
        if (i < 2 && !(c & 0x80)) break;
    }
    return len;
}

// A Tight rectangle goes on as it is (no count goes before it), so it is framed from its
// control byte: fill, JPEG, or basic compression with its filter.
void appendTightBody(Bytes& b, RelayStream& srv, int w, int h, int tpixel) {
    const uint8_t ctl = getU8(srv);
    b.push_back(ctl);
    const int type = ctl >> 4;
    if (type == 8) {
        appendBytes(b, srv, tpixel);
        return;
    }
    if (type == 9) {
        appendBytes(b, srv, appendCompactLength(b, srv));
        return;
    }
    if (type & 8) throw RelayFramingError("Tight compression type " + std::to_string(type));
    int filter = 0;
    if (ctl & 0x40) {
        filter = getU8(srv);
        b.push_back(uint8_t(filter));
    }
    int64_t size = int64_t(w) * h * tpixel;
    if (filter == 1) {
        const int colours = getU8(srv) + 1;
        b.push_back(uint8_t(colours - 1));
        appendBytes(b, srv, int64_t(colours) * tpixel);
        size = (colours <= 2 ? (int64_t(w) + 7) / 8 : w) * int64_t(h);
    } else if (filter != 0 && filter != 2) {
        throw RelayFramingError("Tight filter " + std::to_string(filter));
    }
    appendBytes(b, srv, size < 12 ? size : appendCompactLength(b, srv));
}

constexpr int32_t kSupportedMessages = int32_t(0xFFFE0001u);
constexpr int32_t kSupportedEncodings = int32_t(0xFFFE0002u);
constexpr int32_t kServerIdentity = int32_t(0xFFFE0003u);
constexpr int32_t kExtendedClipboard = int32_t(0xC0A1E5CEu);

void relayUpdate(RelayStream& srv, RelayStream& cli, int nRects, int bpp, int tpixel,
                 std::atomic<uint64_t>& announced) {
    for (int i = 0; i < nRects; i++) {
        Bytes r = readBytes(srv, 12);
        int w = u16(r, 4), h = u16(r, 6);
        int32_t enc = s32(r, 8);
        int stride = (w + 7) / 8;
        switch (enc) {
            case 0:
            case 2:
            case 4:
            case 5:
            case 6:
            case 16: {
                Bytes body = readBody(srv, enc, w, h, bpp);
                putS32(r, int32_t(body.size()));
                r.insert(r.end(), body.begin(), body.end());
                announced++;
                break;
            }
            case 1:  // CopyRect
                appendBytes(r, srv, 4);
                break;
            case 7:
                appendTightBody(r, srv, w, h, tpixel);
                break;
            case -224:  // LastRect
                cli.write(r);
                return;
            case -223:  // NewFBSize
            case -232:  // PointerPos
                break;
            case -239:  // RichCursor
                appendBytes(r, srv, int64_t(w) * h * bpp + int64_t(stride) * h);
                break;
            case -240:  // XCursor
                if (w && h) appendBytes(r, srv, 6 + 2 * int64_t(stride) * h);
                break;
            case kSupportedMessages:
            case kSupportedEncodings:
            case kServerIdentity:
                // Their data is as long as the width says; no count goes before it.
                appendBytes(r, srv, w);
                break;
            default:
                throw RelayFramingError("rectangle encoding " + std::to_string(enc) +
                                        " not relayed");
        }
        cli.write(r);
    }
}

}  // namespace

bool relayPassesEncoding(int32_t e) {
    switch (e) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 5:
        case 6:
        case 7:
        case 16:
        case -223:
        case -224:
        case -232:
        case -239:
        case -240:
        case kSupportedMessages:
        case kSupportedEncodings:
        case kServerIdentity:
        case kExtendedClipboard:
            return true;
    }
    // Compression and quality levels change how, not what, the server sends.
    return (e >= -256 && e <= -247) || (e >= -32 && e <= -23);
}

void relayInitialisation(RelayStream& srv, RelayStream& cli, const std::string& serverVersion,
                         RelayState& st) {
    Bytes a = readBytes(cli, 12);
    std::string answer(a.begin(), a.end());
    int minor = std::min(versionMinor(serverVersion), versionMinor(answer));
    srv.write(a);
    if (minor < 7) {
        Bytes t = readBytes(srv, 4);
        cli.write(t);
        int32_t type = s32(t, 0);
        if (type == 0) relayReason(srv, cli, "server refused the connection");
        if (type == 2) {
            relayVncAuth(srv, cli);
            Bytes r = readBytes(srv, 4);
            cli.write(r);
            if (s32(r, 0) != 0) throw RelayFramingError("authentication failed");
        } else if (type != 1) {
            throw RelayFramingError("security type " + std::to_string(type) + " not relayed");
        }
    } else {
        Bytes types{getU8(srv)};
        if (types[0] == 0) {
            cli.write(types);
            relayReason(srv, cli, "server refused the connection");
        }
        appendBytes(types, srv, types[0]);
        cli.write(types);
        uint8_t choice = getU8(cli);
        if (std::find(types.begin() + 1, types.end(), choice) == types.end())
            throw RelayFramingError("client chose security type " + std::to_string(choice) +
                                    " that was not offered");
        srv.write(&choice, 1);
        if (choice == 2)
            relayVncAuth(srv, cli);
        else if (choice != 1)
            throw RelayFramingError("security type " + std::to_string(choice) + " not relayed");
        if (choice == 2 || minor >= 8) {
            Bytes r = readBytes(srv, 4);
            cli.write(r);
            if (s32(r, 0) != 0) {
                if (minor >= 8) relayReason(srv, cli, "authentication failed");
                throw RelayFramingError("authentication failed");
            }
        }
    }
    relayServerInit(srv, cli, st);
}

void relayServerInit(RelayStream& srv, RelayStream& cli, RelayState& st) {
    srv.write(readBytes(cli, 1));  // ClientInit
    Bytes init = readBytes(srv, 24);
    appendBytes(init, srv, s32(init, 20));
    int bits = init[4];
    if (bits != 8 && bits != 16 && bits != 32)
        throw RelayFramingError("server pixel format of " + std::to_string(bits) + " bits");
    cli.write(init);
    st.bytesPerPixel = bits / 8;
    st.tightPixelBytes = tightPixelBytes(init, 4);
}

// The server applies a new pixel format only to updates after it, and the viewer changes
// format only between an update and its next request, so no update in the old format can
// still be on its way when bytesPerPixel changes.
void relayClientToServer(RelayStream& cli, RelayStream& srv, RelayState& st) {
    for (;;) {
        uint8_t t = getU8(cli);
        uint8_t again = getU8(cli);
        if (again != t)
            throw RelayFramingError("client message type not doubled: " + std::to_string(t) +
                                    " then " + std::to_string(again));
        int fixed;
        switch (t) {
            case 0:
                fixed = 19;
                break;  // SetPixelFormat
            case 2:
                fixed = 3;
                break;  // SetEncodings
            case 3:
                fixed = 9;
                break;  // FramebufferUpdateRequest
            case 4:
                fixed = 7;
                break;  // KeyEvent
            case 5:
                fixed = 5;
                break;  // PointerEvent
            case 6:
                fixed = 7;
                break;  // ClientCutText
            case 7:
                fixed = 0;
                break;  // FileTransfer
            case 9:
                fixed = 3;
                break;  // SetServerInput
            case 10:
                fixed = 5;
                break;  // SetSW
            case 11:
                fixed = 7;
                break;  // TextChat
            case 13:    // KeepAlive: plain servers would end the session on it
                st.keepAlivesAbsorbed++;
                continue;
            default:
                throw RelayFramingError("client message type " + std::to_string(t) +
                                        " not relayed");
        }
        Bytes m{t};
        appendBytes(m, cli, fixed);
        if (t == 0) {
            int bits = m[4];
            if (bits != 8 && bits != 16 && bits != 32)
                throw RelayFramingError("pixel format of " + std::to_string(bits) + " bits");
            st.bytesPerPixel = bits / 8;
            st.tightPixelBytes = tightPixelBytes(m, 4);
        } else if (t == 2) {
            int n = u16(m, 2);
            Bytes list = readBytes(cli, 4 * int64_t(n));
            m.resize(4);
            int kept = 0;
            for (int i = 0; i < n; i++)
                if (relayPassesEncoding(s32(list, size_t(4 * i)))) {
                    m.insert(m.end(), list.begin() + 4 * i, list.begin() + 4 * i + 4);
                    kept++;
                }
            m[2] = uint8_t(kept >> 8);
            m[3] = uint8_t(kept);
        } else if (t == 6) {
            passOn(m, cli, srv, cutTextBody(s32(m, 4)));
        } else if (t == 7) {
            if (!st.ultraMessages) {
                absorbFileTransfer(m, cli, st);
                continue;
            }
            streamFileTransfer(m, cli, srv, false);
        } else if ((t == 9 || t == 10) && !st.ultraMessages) {
            continue;
        } else if (t == 11) {
            const int32_t code = s32(m, 4);
            if (st.onChat) {
                // Kept up to the cap, the rest read over in pieces: the stream stays in step
                // and a false length costs no memory.
                int64_t n = std::max(0, code);
                Bytes text = readBytes(cli, std::min<int64_t>(n, kRelayChatMax));
                skipBytes(cli, n - int64_t(text.size()));
                st.onChat(code, text);
                continue;
            }
            passOn(m, cli, srv, std::max(0, code));
        }
        if (!m.empty()) srv.write(m);
    }
}

void relayChatToClient(RelayStream& cli, RelayState& st, int32_t code, const Bytes& text) {
    if (code < -3 || (code >= 0 && size_t(code) != text.size()) || text.size() > kRelayChatMax ||
        (code < 0 && !text.empty()))
        throw RfbError("chat message not sent: bad length " + std::to_string(code));
    Bytes m{11, 11, 0, 0, 0};
    putS32(m, code);
    m.insert(m.end(), text.begin(), text.end());
    std::lock_guard<std::mutex> g(st.serverMessage);
    cli.write(m);
}

void relayServerToClient(RelayStream& srv, RelayStream& cli, RelayState& st) {
    for (;;) {
        uint8_t t = getU8(srv);
        // From the type on, the message is under way: our own messages wait for its end.
        std::lock_guard<std::mutex> whole(st.serverMessage);
        Bytes m{t, t};
        switch (t) {
            case 0:  // FramebufferUpdate
                appendBytes(m, srv, 3);
                cli.write(m);
                relayUpdate(srv, cli, u16(m, 3), st.bytesPerPixel, st.tightPixelBytes,
                            st.announcedRects);
                continue;
            case 1:  // SetColourMapEntries
                appendBytes(m, srv, 5);
                appendBytes(m, srv, 6 * int64_t(u16(m, 5)));
                break;
            case 2:   // Bell
            case 13:  // KeepAlive
                break;
            case 3:  // ServerCutText
                appendBytes(m, srv, 7);
                passOn(m, srv, cli, cutTextBody(s32(m, 5)));
                break;
            case 7:  // FileTransfer
                streamFileTransfer(m, srv, cli, true);
                break;
            case 11:  // TextChat
                appendBytes(m, srv, 7);
                passOn(m, srv, cli, std::max(0, s32(m, 5)));
                break;
            default:
                throw RelayFramingError("server message type " + std::to_string(t) +
                                        " not relayed");
        }
        if (!m.empty()) cli.write(m);
    }
}

FdRelayStream::FdRelayStream(int fd) : fd_(fd), buf_(64 * 1024) {}

FdRelayStream::~FdRelayStream() {
    if (fd_ >= 0) ::close(fd_);
}

void FdRelayStream::shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

void FdRelayStream::startCipher(const Bytes& key) {
    dec_ = std::make_unique<AesOfb>(key);
    // What came with the last handshake read is already enciphered.
    if (end_ > pos_) dec_->crypt(buf_.data() + pos_, end_ - pos_);
    std::lock_guard<std::mutex> g(writeMutex_);
    enc_ = std::make_unique<AesOfb>(key);
}

void FdRelayStream::startRecords(std::unique_ptr<SecureVncAead> records) {
    // What came with the last handshake read is the start of the first records.
    raw_.resize(4 * (SecureVncAead::kHeader + SecureVncAead::kMaxPayload + SecureVncAead::kTag));
    rawPos_ = 0;
    rawEnd_ = end_ - pos_;
    std::memcpy(raw_.data(), buf_.data() + pos_, rawEnd_);
    pos_ = end_ = 0;
    buf_.resize(std::max(buf_.size(), SecureVncAead::kMaxPayload));
    std::lock_guard<std::mutex> g(writeMutex_);
    records_ = std::move(records);
}

size_t FdRelayStream::receiveSome(uint8_t* dst, size_t room) {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int pr = ::poll(&p, 1, readTimeoutMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) throw RfbError("read timed out");
        ssize_t r = ::recv(fd_, dst, room, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw RfbError("connection closed");
        return size_t(r);
    }
}

void FdRelayStream::nextRecord() {
    size_t size = 0;
    for (;;) {
        const size_t have = rawEnd_ - rawPos_;
        if (size == 0 && have >= SecureVncAead::kHeader)
            size = SecureVncAead::recordSize(raw_.data() + rawPos_);
        if (size > 0 && have >= size) break;
        if (raw_.size() - rawEnd_ <
            SecureVncAead::kHeader + SecureVncAead::kMaxPayload + SecureVncAead::kTag) {
            std::memmove(raw_.data(), raw_.data() + rawPos_, have);
            rawPos_ = 0;
            rawEnd_ = have;
        }
        rawEnd_ += receiveSome(raw_.data() + rawEnd_, raw_.size() - rawEnd_);
    }
    pos_ = 0;
    end_ = records_->open(raw_.data() + rawPos_, buf_.data());
    rawPos_ += size;
}

void FdRelayStream::readExact(uint8_t* dst, size_t n) {
    while (n > 0) {
        if (pos_ < end_) {
            size_t k = std::min(n, end_ - pos_);
            std::memcpy(dst, buf_.data() + pos_, k);
            pos_ += k;
            dst += k;
            n -= k;
            continue;
        }
        if (records_) {
            nextRecord();
            continue;
        }
        size_t r = receiveSome(buf_.data(), buf_.size());
        if (dec_) dec_->crypt(buf_.data(), r);
        pos_ = 0;
        end_ = r;
    }
}

void FdRelayStream::write(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> g(writeMutex_);
    if (records_) {
        out_.clear();
        records_->seal(p, n, out_);
        p = out_.data();
        n = out_.size();
    } else if (enc_) {
        out_.assign(p, p + n);
        enc_->crypt(out_.data(), n);
        p = out_.data();
    }
    while (n > 0) {
        ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw RfbError("connection closed");
        p += w;
        n -= size_t(w);
    }
}
