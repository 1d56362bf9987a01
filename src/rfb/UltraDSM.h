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

class TUltraDSM {
public:
    TUltraDSM();
    ~TUltraDSM();

    bool do_xfer(int min_char);

    uint8_t readByte();
    bool readUnsignedByte(int& ub);
    int readUnsignedShort();
    int32_t readInt();
    int64_t readLong();
    // Exactly len bytes into buffer at off (the buffer is lengthened when shorter).
    void readBytes(TBytes& buffer, int off, int len);
    // What has arrived: appended in plain mode; up to buffer.size() from index 0 when encrypted.
    int read(TBytes& buffer);

    void write(uint8_t oneByte, int currentMsg, bool lockk);
    void write(const uint8_t* buf, int offset, int count, int currentMsg, bool lockk);
    void write(const TBytes& buf, int currentMsg, bool lockk) {
        write(buf.data(), 0, int(buf.size()), currentMsg, lockk);
    }

    void GlobalLock() { LockSafe.lock(); }
    void GlobalUnLock() { LockSafe.unlock(); }

    std::string securevnc_setup();

    IoHandler* io = nullptr;
    std::unique_ptr<TByteRingBuffer> ibb;
    std::recursive_mutex LockSafe;
    std::atomic<int> discard{0};
    bool isEncrypted = false;
    std::atomic<bool> isDisconnected{false};
    std::string version = "1.2";
    std::unique_ptr<TaesOFB> aesECipher;
    std::unique_ptr<TaesOFB> aesDCipher;
    TBytes clientauth;

    // Fill-loop pacing: passes of a bounded wait plus a sleep; tests shorten them.
    int xferWaitMs = 25;
    int xferSleepMs = 40;
    int xferMaxPasses = 600;
    int xferCheckEvery = 100;

private:
    // Encrypted mode: fills for n bytes and takes them from ibb; throws when they did not come.
    void takeExact(uint8_t* dst, int n);
    // Reads n bytes from the connection, deciphers them and appends them to ibb.
    void stage(size_t n);
    void decipherIntoRing(size_t n);
    TBytes scratch_;
    TBytes xferBuf_;
};
