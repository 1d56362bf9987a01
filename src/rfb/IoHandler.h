#pragma once
// The byte connection under the transport stream: a TCP socket in the program, a memory
// source in the fuzzer and some tests.
#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

class IoHandler {
public:
    virtual ~IoHandler() = default;
    // Bytes already received and buffered; never blocks.
    virtual size_t inputBufferSize() = 0;
    // Waits up to ms for data; true when something is buffered afterwards.
    virtual bool waitForData(int ms) = 0;
    // Waits up to ms for bytes beyond those already buffered; true when some came.
    virtual bool waitForMoreData(int ms) = 0;
    // Exactly n bytes, blocking up to the read time-out; throws RfbError on time-out or close.
    virtual void readExact(uint8_t* dst, size_t n) = 0;
    // Appends up to max buffered bytes to out without blocking; returns the count.
    virtual size_t readBuffered(Bytes& out, size_t max) = 0;
    // The buffered bytes in place, valid until the next call on this object, so that a reader
    // can transform them on the way out instead of copying them first; skipBuffered then takes
    // the first n. Null (n 0) where the handler has no such view.
    virtual const uint8_t* peekBuffered(size_t& n) {
        n = 0;
        return nullptr;
    }
    virtual void skipBuffered(size_t) {}
    virtual bool connected() = 0;
    // Throws RfbError when the bytes cannot be sent.
    virtual void write(const uint8_t* p, size_t n) = 0;
    virtual void clearBuffers() = 0;
    // Safe to call from another thread while a read blocks: the read then fails.
    virtual void close() = 0;
    virtual void setReadTimeout(int ms) = 0;
    virtual int readTimeout() const = 0;
};
