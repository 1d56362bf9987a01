#include "rfb/SecureVncStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/Log.h"
#include "rfb/Rc4.h"
#include "rfb/RfbError.h"
#include "rfb/RsaKey.h"

SecureVncStream::SecureVncStream() : staging_(std::make_unique<ByteRingBuffer>(1048576, "ibb")) {}

SecureVncStream::~SecureVncStream() {
    io = nullptr;
}

namespace {
// Deciphered in pieces that stay in the cache between the copy out of the socket buffer and
// the XOR, where the cipher makes its keystream as it goes.
constexpr size_t kPiece = 64 * 1024;
// Reads at least this long skip the staging buffer: read into the caller's memory and
// deciphered there, one copy fewer.
constexpr int kDirectRead = 4096;
// How far a small read fills the staging buffer with what has already arrived: one fill then
// serves many small reads.
constexpr int kStageAhead = 128 * 1024;
// Small reads take their bytes from a window the stream owns, filled straight from the
// connection (or from the staging buffer in one locked read): a lock and a copy through the
// ring per small read would cost more than the decoding.
constexpr int kFront = 32 * 1024;
}  // namespace

int SecureVncStream::takeStaged(uint8_t* dst, int n) {
    int got = 0;
    for (;;) {
        int f = frontLen_ - frontPos_;
        if (f > 0) {
            int k = std::min(n - got, f);
            std::memcpy(dst + got, front_.data() + frontPos_, size_t(k));
            frontPos_ += k;
            got += k;
        }
        if (got == n) break;
        if (n - got >= kFront) {
            got += staging_->read(dst, got, n - got);
            break;
        }
        if (front_.size() < size_t(kFront)) front_.resize(kFront);
        frontLen_ = staging_->read(front_.data(), 0, kFront);
        frontPos_ = 0;
        if (frontLen_ == 0) break;
    }
    consumed(got);
    return got;
}

void SecureVncStream::readDeciphered(uint8_t* dst, size_t n) {
    if (!decryptCipher) {
        // The record layer below has checked and deciphered them already.
        io->readExact(dst, n);
        return;
    }
    if (keystreamAhead > 0 && !decryptCipher->keepsAhead())
        decryptCipher->keepAhead(keystreamAhead);
    while (n > 0) {
        size_t span = 0;
        const uint8_t* src = io->peekBuffered(span);
        size_t k = std::min(n, kPiece);
        if (src && span > 0) {
            // The copy out of the connection's buffer is the keystream XOR: one pass.
            k = std::min(k, span);
            decryptCipher->crypt(src, dst, k);
            io->skipBuffered(k);
        } else {
            io->readExact(dst, k);
            decryptCipher->crypt(dst, k);
        }
        dst += k;
        n -= k;
    }
}

void SecureVncStream::consumed(int n) {
    if (n <= 0) return;
    int d = announcedLeft.load();
    if (d > 0) announcedLeft.store(std::max(0, d - n));
}

size_t SecureVncStream::receive(uint8_t* dst, size_t min, size_t max) {
    size_t got = 0;
    int i = 0;
    for (;;) {
        // Bytes are taken as they come: the socket holds only a bounded amount ahead, so
        // waiting for all of a large read to be buffered there would never end.
        size_t s = io->inputBufferSize();
        if (s > 0) {
            size_t take = std::min(s, max - got);
            readDeciphered(dst + got, take);
            got += take;
            if (got >= min) break;
            i = 0;
            continue;
        }
        if (got >= min) break;
        i++;
        if (i >= xferMaxPasses) {
            logLine('d', "SecureVncStream",
                    "do_xfer tmout read:" + std::to_string(s) +
                        " min_char:" + std::to_string(min - got));
            break;
        }
        if (isDisconnected) break;
        if (i % xferCheckEvery == 0 && !io->connected()) throw RfbError("disconnected");
        // A pass lasts as long as the wait plus the pause when nothing comes, but ends as
        // soon as data arrives, so a flowing stream is never held up by the pause.
        if (!io->waitForMoreData(xferWaitMs + xferSleepMs) && xferSleepMs > 0 && !io->connected())
            throw RfbError("disconnected");
    }
    return got;
}

bool SecureVncStream::fillStaging(int minBytes) {
    if (!isEncrypted || isDisconnected || !io) return true;
    int need;
    if (minBytes == 0) {
        io->waitForData(xferWaitMs);
        need = 0;
    } else {
        need = minBytes - staging_->getUsed();
        if (need <= 0) return true;
    }
    // Straight into the staging buffer, deciphered in place. Beyond the need only what has
    // arrived of the rectangle being read (never more than fits); with minBytes 0 whatever
    // has arrived.
    int ahead =
        minBytes == 0
            ? kStageAhead
            : std::max(need, std::min(kStageAhead, announcedLeft.load() - staging_->getUsed()));
    for (;;) {
        int room = 0;
        uint8_t* span = staging_->writeSpan(room);
        int want = std::min(need, room);
        int most = std::min(ahead, room);
        if (most <= 0) break;
        size_t got = receive(span, size_t(want), size_t(most));
        staging_->commit(int(got));
        need -= int(got);
        ahead -= int(got);
        // Done, timed out, or nothing more there; a wrapped buffer gets a second span.
        if (need <= 0 || int(got) < want || int(got) < most) break;
    }
    return true;
}

void SecureVncStream::fillFront(int need) {
    if (front_.size() < size_t(kFront)) front_.resize(kFront);
    frontPos_ = 0;
    // Ahead only within the rectangle being read (its announced length): past it the server
    // may have closed, and the session must not see a closed connection with bytes of its
    // last message still unread here.
    int most = std::max(need, std::min(kFront, announcedLeft.load()));
    frontLen_ = int(receive(front_.data(), size_t(need), size_t(most)));
}

void SecureVncStream::takeExact(uint8_t* dst, int n) {
    const int total = n;
    int r = takeStaged(dst, n);
    dst += r;
    n -= r;
    if (n == 0) return;
    if (!isDisconnected && io && n >= kDirectRead) {
        // The staging buffer is empty now: the rest goes straight to the caller.
        size_t got = receive(dst, size_t(n), size_t(n));
        consumed(int(got));
        n -= int(got);
    } else if (!isDisconnected && io) {
        // Staging and window are empty: the window takes what has arrived, at least n bytes.
        fillFront(n);
        n -= takeStaged(dst, n);
    }
    if (n > 0) {
        // Handing zeros to the caller would silently corrupt the session.
        if (isDisconnected) throw RfbError("disconnected");
        throw RfbError("Read timed out (" + std::to_string(total - n) + " of " +
                       std::to_string(total) + " bytes received)");
    }
}

uint8_t SecureVncStream::readByte() {
    uint8_t b = 0;
    if (!isEncrypted) {
        io->readExact(&b, 1);
        return b;
    }
    if (frontPos_ < frontLen_) {
        consumed(1);
        return front_[size_t(frontPos_++)];
    }
    takeExact(&b, 1);
    return b;
}

bool SecureVncStream::readUnsignedByte(int& ub) {
    uint8_t b = 0;
    if (!isEncrypted) {
        io->readExact(&b, 1);
        ub = b;
        return true;
    }
    if (takeStaged(&b, 1) != 1) {
        if (isDisconnected || !io) return false;
        fillFront(1);
        if (takeStaged(&b, 1) != 1) return false;
    }
    ub = b;
    return true;
}

int SecureVncStream::readUnsignedShort() {
    uint8_t b[2];
    if (!isEncrypted)
        io->readExact(b, 2);
    else
        takeExact(b, 2);
    return (b[0] << 8) | b[1];
}

int32_t SecureVncStream::readInt() {
    uint8_t b[4];
    if (!isEncrypted)
        io->readExact(b, 4);
    else
        takeExact(b, 4);
    return int32_t((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
}

int64_t SecureVncStream::readLong() {
    uint8_t b[8];
    if (!isEncrypted)
        io->readExact(b, 8);
    else
        takeExact(b, 8);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
    return int64_t(v);
}

void SecureVncStream::readBytes(Bytes& buffer, int off, int len) {
    if (len < 0) throw RfbError("len must be bigger than -1");
    if (buffer.size() < size_t(off) + size_t(len)) buffer.resize(size_t(off) + size_t(len));
    if (len == 0) return;
    if (!isEncrypted)
        io->readExact(buffer.data() + off, size_t(len));
    else
        takeExact(buffer.data() + off, len);
}

int SecureVncStream::read(Bytes& buffer) {
    if (!isEncrypted) {
        io->waitForData(xferWaitMs);
        return int(io->readBuffered(buffer, SIZE_MAX));
    }
    fillStaging(0);
    return takeStaged(buffer.data(), int(buffer.size()));
}

void SecureVncStream::write(uint8_t oneByte, int currentMsg, bool lock) {
    write(&oneByte, 0, 1, currentMsg, lock);
}

void SecureVncStream::write(const uint8_t* buf, int offset, int count, int currentMsg, bool lock) {
    if (isDisconnected || !io) return;
    std::unique_lock<std::recursive_mutex> g(writeMutex_, std::defer_lock);
    if (lock) g.lock();
    if (!isEncrypted) {
        io->write(buf + offset, size_t(count));
        return;
    }
    // Encipher a copy: the caller's buffer stays as it was. One write keeps the message whole.
    size_t extra = currentMsg != -1 ? 1 : 0;
    scratch_.resize(extra + size_t(count));
    if (extra) scratch_[0] = uint8_t(currentMsg);
    if (count > 0) std::memcpy(scratch_.data() + extra, buf + offset, size_t(count));
    if (encryptCipher) encryptCipher->crypt(scratch_.data(), scratch_.size());
    io->write(scratch_.data(), scratch_.size());
}

std::string SecureVncStream::secureVncHandshake() {
    Bytes serverKey(270);
    io->readExact(serverKey.data(), serverKey.size());
    uint8_t flags[4];
    io->readExact(flags, 4);
    // A server of ours offers the record layer in a flag byte others leave at zero. Its keys
    // are always AES-256; the session key keeps the length the cipher selector asks for.
    const bool records = offerRecords && flags[1] == SecureVncAead::kFlag;
    const int keyLen = flags[0] == 2 || flags[0] == 3 ? 32 : 16;
    version_ += " RSA2048";
    version_ += records ? "+AES256-GCM" : keyLen == 32 ? "+AES256" : "+AES128";
    bool haveKey = false;
    for (uint8_t b : clientAuthKey)
        if (b != 0) haveKey = true;
    if (flags[3] == 16 && !haveKey) throw RfbError("ClientAuth.pkey missing");

    Bytes digest = sha1(serverKey);
    Bytes versionKey(digest.begin(), digest.begin() + 16);
    std::string versionMsg;
    try {
        Bytes enc(12);
        io->readExact(enc.data(), 12);
        Bytes plain = rc4Crypt(enc, versionKey);
        if (plain.size() != 12) throw RfbError("rc4");
        versionMsg.assign(plain.begin(), plain.end());
    } catch (...) {
        throw RfbError("RC4 cipher error");
    }

    Bytes seed = randomBytes(1024);
    Bytes sessionKey;
    if (keyLen == 16) {
        Bytes h = sha1(seed);
        sessionKey.assign(h.begin(), h.begin() + 16);
    } else {
        sessionKey = sha256(seed);
    }

    RsaKey rsa;
    rsa.loadPublicKeyDer(serverKey.data(), int(serverKey.size()));
    if (!rsa.publicKey()) throw RfbError("SecureVNC: the server's RSA key cannot be read");
    Bytes encKey(512);
    int encLen = 0;
    rsa.encrypt(sessionKey.data(), int(sessionKey.size()), encKey.data(), encLen, 1);
    if (encLen <= 0) throw RfbError("SecureVNC: RSA encryption failed: " + rsa.errorText());
    io->write(encKey.data(), size_t(encLen));

    uint8_t answer[4] = {flags[0], records ? SecureVncAead::kFlag : uint8_t(0), 0,
                         uint8_t(haveKey ? 16 : 0)};
    io->write(answer, 4);

    if (flags[3] == 16 && haveKey) {
        Bytes signedData = serverKey;
        signedData.insert(signedData.end(), sessionKey.begin(), sessionKey.end());
        Bytes sig = rsaSignSha1(clientAuthKey, signedData);
        io->write(sig.data(), sig.size());
    }

    if (records) {
        recordIo_ = std::make_unique<SecureVncAeadIo>(
            io, std::make_unique<SecureVncAead>(sessionKey,
                                                SecureVncAead::bound(serverKey, flags, answer),
                                                SecureVncAead::Side::Client));
        io = recordIo_.get();
        isEncrypted = true;
        return versionMsg;
    }
    try {
        encryptCipher = std::make_unique<AesOfb>(sessionKey);
        decryptCipher = std::make_unique<AesOfb>(sessionKey);
    } catch (...) {
        throw RfbError("AES cipher error");
    }
    // The keystream is made ahead from now on, while the session is still setting up.
    if (keystreamAhead > 0) decryptCipher->keepAhead(keystreamAhead);
    isEncrypted = true;
    return versionMsg;
}
