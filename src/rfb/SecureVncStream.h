#pragma once
// The transport stream of one RFB connection: typed big-endian reads and locked writes, in
// plain mode or, after the SecureVNC handshake, through AES-OFB with a staging ring buffer.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "rfb/Aes.h"
#include "rfb/ByteRingBuffer.h"
#include "rfb/IoHandler.h"

class SecureVncStream {
public:
    SecureVncStream();
    ~SecureVncStream();

    bool do_xfer(int min_char);

    uint8_t readByte();
    bool readUnsignedByte(int& ub);
    int readUnsignedShort();
    int32_t readInt();
    int64_t readLong();
    // Exactly len bytes into buffer at off (the buffer is lengthened when shorter).
    void readBytes(Bytes& buffer, int off, int len);
    // What has arrived: appended in plain mode; up to buffer.size() from index 0 when encrypted.
    int read(Bytes& buffer);

    void write(uint8_t oneByte, int currentMsg, bool lockk);
    void write(const uint8_t* buf, int offset, int count, int currentMsg, bool lockk);
    void write(const Bytes& buf, int currentMsg, bool lockk) {
        write(buf.data(), 0, int(buf.size()), currentMsg, lockk);
    }

    void GlobalLock() { LockSafe.lock(); }
    void GlobalUnLock() { LockSafe.unlock(); }

    std::string securevnc_setup();

    IoHandler* io = nullptr;
    std::unique_ptr<ByteRingBuffer> ibb;
    std::recursive_mutex LockSafe;
    std::atomic<int> discard{0};
    bool isEncrypted = false;
    std::atomic<bool> isDisconnected{false};
    std::string version = "1.2";
    std::unique_ptr<AesOfb> aesECipher;
    std::unique_ptr<AesOfb> aesDCipher;
    Bytes clientauth;

    // Fill-loop pacing: passes of a bounded wait plus a sleep; tests shorten them.
    int xferWaitMs = 25;
    int xferSleepMs = 40;
    int xferMaxPasses = 600;
    int xferCheckEvery = 100;

    // Keystream the receiving cipher makes ahead on a thread of its own, so that a frame that
    // arrives after a pause is only XORed; enough for a full 1080p frame at 32 bits per pixel.
    // 0 deciphers inline. Read when the receiving cipher is first used.
    size_t keystreamAhead = size_t(8) << 20;

private:
    // Encrypted mode: the staged bytes first, then the rest from the connection; throws when
    // they did not come.
    void takeExact(uint8_t* dst, int n);
    // Reads between min and max bytes from the connection into dst and deciphers them there,
    // waiting as the fill loop does while fewer than min came; returns the count (below min
    // when they did not come in time). min 0 takes what is there without waiting.
    size_t receive(uint8_t* dst, size_t min, size_t max);
    // Exactly n bytes that are already buffered by the connection, deciphered into dst.
    void readDeciphered(uint8_t* dst, size_t n);
    // Up to n staged bytes (the read window first, then the staging buffer), counted as read.
    int takeStaged(uint8_t* dst, int n);
    // With window and staging buffer empty: fills the window with what has arrived, waiting
    // for at least need bytes as the fill loop does.
    void fillFront(int need);
    // Bytes handed to a reader: what is still expected of the rectangle drops by them.
    void consumed(int n);
    Bytes scratch_;
    // Deciphered bytes taken out of ibb in one piece for the small reads that follow.
    Bytes front_;
    int frontPos_ = 0;
    int frontLen_ = 0;
};
