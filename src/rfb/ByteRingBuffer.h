#pragma once
// Fixed-capacity FIFO of bytes; the staging buffer of the encrypted stream.
#include <cstdint>
#include <mutex>
#include <string>

#include "rfb/IoHandler.h"

class ByteRingBuffer {
public:
    ByteRingBuffer(int size, const std::string& name);

    int write(const uint8_t* buf, int pos, int len);
    int write(const Bytes& buf) { return write(buf.data(), 0, int(buf.size())); }
    // The caller's buffer must hold pos + len bytes.
    int read(uint8_t* buf, int pos, int len);
    int read(Bytes& buf) { return read(buf.data(), 0, int(buf.size())); }
    void resize(int newSize);
    int getSize();
    int getUsed();
    int getFree();
    void clear();
    // The free room right behind the stored bytes that is contiguous in the array (empty when
    // full), for a producer that fills it in place and then calls commit with the count.
    uint8_t* writeSpan(int& len);
    void commit(int n);

    const std::string& name() const { return name_; }
    // Where the stored bytes start in storage(), and the storage itself (allocated with the
    // first write); for tests.
    int position();
    const Bytes& storage() const { return buf_; }

private:
    std::string name_;  // fixed at construction
    // Written and read under mutex_, by whichever thread calls.
    Bytes buf_;
    int size_ = 0;
    int pos_ = 0;
    int used_ = 0;
    std::recursive_mutex mutex_;
};
