#pragma once
// The transport stream of one RFB connection: typed big-endian reads and locked writes, in
// plain mode or, after the SecureVNC handshake, through AES-OFB (or, with a server of ours,
// the AES-GCM record layer) with a staging ring buffer.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "rfb/Aes.h"
#include "rfb/ByteRingBuffer.h"
#include "rfb/IoHandler.h"
#include "rfb/SecureVncAeadIo.h"

class SecureVncStream {
public:
    // What the SecureVNC version text starts with; the handshake adds the key and cipher.
    static constexpr const char* kVersion = "1.2";

    SecureVncStream();
    ~SecureVncStream();

    // Encrypted mode: fills the staging buffer until it holds minBytes (0: whatever has
    // arrived), waiting as the fill loop does. Always true.
    bool fillStaging(int minBytes);

    // Reads: the session thread only.
    uint8_t readByte();
    bool readUnsignedByte(int& ub);
    int readUnsignedShort();
    int32_t readInt();
    int64_t readLong();
    // Exactly len bytes into buffer at off (the buffer is lengthened when shorter).
    void readBytes(Bytes& buffer, int off, int len);
    // What has arrived: appended in plain mode; up to buffer.size() from index 0 when encrypted.
    int read(Bytes& buffer);

    // Writes: any thread; with lock set, under writeLock(), so each message goes out whole.
    void write(uint8_t oneByte, int currentMsg, bool lock);
    void write(const uint8_t* buf, int offset, int count, int currentMsg, bool lock);
    void write(const Bytes& buf, int currentMsg, bool lock) {
        write(buf.data(), 0, int(buf.size()), currentMsg, lock);
    }
    // Held by a writer that sends several messages as one (it is recursive).
    std::recursive_mutex& writeLock() { return writeMutex_; }

    // The client side of the SecureVNC handshake, on the session thread before anything else is
    // read: switches the stream to encrypted mode and returns the server's RFB version message.
    std::string secureVncHandshake();
    // kVersion, and after the handshake the key and cipher ("1.2 RSA2048+AES256"). Written by
    // the handshake; read on the session thread or once the handshake is over.
    const std::string& version() const { return version_; }

    // The bytes deciphered ahead of the reader (encrypted mode).
    ByteRingBuffer& staging() { return *staging_; }

    // Set by the owner before the first read or write.
    IoHandler* io = nullptr;
    // What is still to come of the rectangle being read, as its announced length said: the
    // reader reads ahead no further. Session thread.
    std::atomic<int> announcedLeft{0};
    // Set once by the handshake (or a test, before the session), read by every thread.
    std::atomic<bool> isEncrypted{false};
    std::atomic<bool> isDisconnected{false};
    // The ciphers of the two directions, made before isEncrypted is set: the decrypting one is
    // the reader's, the encrypting one is used under writeLock().
    std::unique_ptr<AesOfb> encryptCipher;
    std::unique_ptr<AesOfb> decryptCipher;
    // The client-authentication private key (PKCS#1 DER) the handshake signs with, if any.
    Bytes clientAuthKey;
    // Whether the handshake takes up the record layer when the server offers it; off only
    // where a test or a benchmark stands in for a third-party viewer.
    bool offerRecords = true;
    // The handshake agreed on the record layer: io is then a SecureVncAeadIo over the
    // connection, and the two AES-OFB ciphers stay unset.
    bool records() const { return recordIo_ != nullptr; }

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

    std::unique_ptr<ByteRingBuffer> staging_;
    std::unique_ptr<SecureVncAeadIo> recordIo_;
    std::recursive_mutex writeMutex_;
    std::string version_ = kVersion;
    Bytes scratch_;  // under writeMutex_
    // Deciphered bytes taken out of staging_ in one piece for the small reads that follow.
    Bytes front_;
    int frontPos_ = 0;
    int frontLen_ = 0;
};
