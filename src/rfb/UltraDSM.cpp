#include "rfb/UltraDSM.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/Log.h"
#include "rfb/CustomRSA.h"
#include "rfb/Rc4.h"
#include "rfb/RfbError.h"

TUltraDSM::TUltraDSM() : ibb(std::make_unique<TByteRingBuffer>(1048576, "ibb")) {}

TUltraDSM::~TUltraDSM() {
    io = nullptr;
}

void TUltraDSM::decipherIntoRing(size_t n) {
    aesDCipher->crypt(xferBuf_.data(), n);
    ibb->write(xferBuf_.data(), 0, int(n));
    int d = discard.load();
    discard.store(std::max(0, d - int(n)));
}

void TUltraDSM::stage(size_t n) {
    if (xferBuf_.size() < n) xferBuf_.resize(n);
    io->readExact(xferBuf_.data(), n);
    decipherIntoRing(n);
}

bool TUltraDSM::do_xfer(int min_char) {
    if (!isEncrypted || isDisconnected || !io) return true;
    // One buffer for the life of the stream: a fresh multi-megabyte one per fill costs more in
    // page faults than the deciphering.
    size_t gotLen = 0;
    if (min_char == 0) {
        io->waitForData(xferWaitMs);
        xferBuf_.clear();
        // Never more than the ring buffer can take: the surplus would be lost.
        gotLen = io->readBuffered(xferBuf_, size_t(ibb->getFree()));
    } else {
        int need = min_char - ibb->getUsed();
        if (need <= 0) return true;
        int i = 0;
        for (;;) {
            // Bytes are taken as they come, and never more than this read needs: the socket
            // holds only a bounded amount ahead, so waiting for all of a large read to be
            // buffered there would never end.
            size_t s = io->inputBufferSize();
            if (s > 0) {
                // In cache-sized pieces: large rectangles would otherwise go through a buffer
                // as large as themselves.
                constexpr size_t kPiece = 256 * 1024;
                size_t take = std::min(s, size_t(need));
                need -= int(take);
                while (take > 0) {
                    size_t k = std::min(take, kPiece);
                    stage(k);
                    take -= k;
                }
                if (need == 0) break;
                i = 0;
                continue;
            }
            i++;
            if (i >= xferMaxPasses) {
                LogLine('d', "UltraDSM",
                        "do_xfer tmout read:" + std::to_string(s) +
                            " min_char:" + std::to_string(need));
                break;
            }
            if (isDisconnected) break;
            if (i % xferCheckEvery == 0 && !io->connected()) throw ERfbError("disconnected");
            // A pass lasts as long as the wait plus the pause when nothing comes, but ends as
            // soon as data arrives, so a flowing stream is never held up by the pause.
            if (!io->waitForMoreData(xferWaitMs + xferSleepMs) && xferSleepMs > 0 &&
                !io->connected())
                throw ERfbError("disconnected");
        }
    }
    if (gotLen > 0) decipherIntoRing(gotLen);
    return true;
}

void TUltraDSM::takeExact(uint8_t* dst, int n) {
    // Reads larger than the staging buffer go through it in pieces, so it never has to grow
    // to what a server merely announces.
    const int cap = ibb->getSize();
    while (n > 0) {
        int piece = std::min(n, cap);
        do_xfer(piece);
        int r = ibb->read(dst, 0, piece);
        if (r < piece) {
            // Handing zeros to the caller would silently corrupt the session.
            if (isDisconnected) throw ERfbError("disconnected");
            throw ERfbError("Read timed out (" + std::to_string(r) + " of " +
                            std::to_string(piece) + " bytes received)");
        }
        dst += piece;
        n -= piece;
    }
}

uint8_t TUltraDSM::readByte() {
    uint8_t b = 0;
    if (!isEncrypted) {
        io->readExact(&b, 1);
        return b;
    }
    takeExact(&b, 1);
    return b;
}

bool TUltraDSM::readUnsignedByte(int& ub) {
    uint8_t b = 0;
    if (!isEncrypted) {
        io->readExact(&b, 1);
        ub = b;
        return true;
    }
    do_xfer(1);
    if (ibb->read(&b, 0, 1) != 1) return false;
    ub = b;
    return true;
}

int TUltraDSM::readUnsignedShort() {
    uint8_t b[2];
    if (!isEncrypted)
        io->readExact(b, 2);
    else
        takeExact(b, 2);
    return (b[0] << 8) | b[1];
}

int32_t TUltraDSM::readInt() {
    uint8_t b[4];
    if (!isEncrypted)
        io->readExact(b, 4);
    else
        takeExact(b, 4);
    return int32_t((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
}

int64_t TUltraDSM::readLong() {
    uint8_t b[8];
    if (!isEncrypted)
        io->readExact(b, 8);
    else
        takeExact(b, 8);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
    return int64_t(v);
}

void TUltraDSM::readBytes(TBytes& buffer, int off, int len) {
    if (len < 0) throw ERfbError("len must be bigger than -1");
    if (buffer.size() < size_t(off) + size_t(len)) buffer.resize(size_t(off) + size_t(len));
    if (len == 0) return;
    if (!isEncrypted)
        io->readExact(buffer.data() + off, size_t(len));
    else
        takeExact(buffer.data() + off, len);
}

int TUltraDSM::read(TBytes& buffer) {
    if (!isEncrypted) {
        io->waitForData(xferWaitMs);
        return int(io->readBuffered(buffer, SIZE_MAX));
    }
    do_xfer(0);
    return ibb->read(buffer.data(), 0, int(buffer.size()));
}

void TUltraDSM::write(uint8_t oneByte, int currentMsg, bool lockk) {
    write(&oneByte, 0, 1, currentMsg, lockk);
}

void TUltraDSM::write(const uint8_t* buf, int offset, int count, int currentMsg, bool lockk) {
    if (isDisconnected || !io) return;
    std::unique_lock<std::recursive_mutex> g(LockSafe, std::defer_lock);
    if (lockk) g.lock();
    if (!isEncrypted) {
        io->write(buf + offset, size_t(count));
        return;
    }
    // Encipher a copy: the caller's buffer stays as it was. One write keeps the message whole.
    size_t extra = currentMsg != -1 ? 1 : 0;
    scratch_.resize(extra + size_t(count));
    if (extra) scratch_[0] = uint8_t(currentMsg);
    if (count > 0) std::memcpy(scratch_.data() + extra, buf + offset, size_t(count));
    aesECipher->crypt(scratch_.data(), scratch_.size());
    io->write(scratch_.data(), scratch_.size());
}

std::string TUltraDSM::securevnc_setup() {
    TBytes serverKey(270);
    io->readExact(serverKey.data(), serverKey.size());
    uint8_t flags[4];
    io->readExact(flags, 4);
    version += " RSA2048";
    int keyLen = 16;
    if (flags[0] == 2 || flags[0] == 3) {
        keyLen = 32;
        version += "+AES256";
    } else {
        version += "+AES128";
    }
    bool haveKey = false;
    for (uint8_t b : clientauth)
        if (b != 0) haveKey = true;
    if (flags[3] == 16 && !haveKey) throw ERfbError("ClientAuth.pkey missing");

    TBytes digest = Sha1(serverKey);
    TBytes versionKey(digest.begin(), digest.begin() + 16);
    std::string versionMsg;
    try {
        TBytes enc(12);
        io->readExact(enc.data(), 12);
        TBytes plain = Rc4Crypt(enc, versionKey);
        if (plain.size() != 12) throw ERfbError("rc4");
        versionMsg.assign(plain.begin(), plain.end());
    } catch (...) {
        throw ERfbError("RC4 cipher error");
    }

    TBytes seed = RandomBytes(1024);
    TBytes sessionKey;
    if (keyLen == 16) {
        TBytes h = Sha1(seed);
        sessionKey.assign(h.begin(), h.begin() + 16);
    } else {
        sessionKey = Sha256(seed);
    }

    TCustomRSA rsa;
    rsa.LoadPubKeyFromDer(serverKey.data(), int(serverKey.size()));
    if (!rsa.PubKey) throw ERfbError("SecureVNC: the server's RSA key cannot be read");
    TBytes encKey(512);
    int encLen = 0;
    rsa.Encrypt(sessionKey.data(), int(sessionKey.size()), encKey.data(), encLen, 1);
    if (encLen <= 0) throw ERfbError("SecureVNC: RSA encryption failed: " + rsa.ErrMsg);
    io->write(encKey.data(), size_t(encLen));

    uint8_t answer[4] = {flags[0], 0, 0, uint8_t(haveKey ? 16 : 0)};
    io->write(answer, 4);

    if (flags[3] == 16 && haveKey) {
        TBytes signedData = serverKey;
        signedData.insert(signedData.end(), sessionKey.begin(), sessionKey.end());
        TBytes sig = RsaSignSha1(clientauth, signedData);
        io->write(sig.data(), sig.size());
    }

    try {
        aesECipher = std::make_unique<TaesOFB>(sessionKey);
        aesDCipher = std::make_unique<TaesOFB>(sessionKey);
    } catch (...) {
        throw ERfbError("AES cipher error");
    }
    isEncrypted = true;
    return versionMsg;
}
