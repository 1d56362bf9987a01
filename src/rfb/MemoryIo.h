/*
 * Serves reads from one byte vector held in memory by advancing a position, and appends every
 * write to the public written vector. No bytes ever arrive beyond the initial input, so
 * waitForMoreData is always false. connected turns false once all input is read or close has been
 * called.
 */
#pragma once
// An IoHandler over a fixed byte string: the fuzzer's and some tests' byte source.
#include <string>

#include "rfb/IoHandler.h"
#include "rfb/RfbError.h"

class MemoryIo : public IoHandler {
public:
    explicit MemoryIo(Bytes input) : in_(std::move(input)) {}
    Bytes written;

    size_t inputBufferSize() override { return in_.size() - pos_; }
    bool waitForData(int) override { return pos_ < in_.size(); }
    bool waitForMoreData(int) override { return false; }
    void readExact(uint8_t* dst, size_t n) override {
        // A read past the end consumes what is left and throws, the way a closed connection would.
        if (n > in_.size() - pos_) {
            pos_ = in_.size();
            throw RfbError("Connection closed gracefully.");
        }
        std::copy(in_.begin() + pos_, in_.begin() + pos_ + n, dst);
        pos_ += n;
    }
    size_t readBuffered(Bytes& out, size_t max) override {
        size_t n = std::min(max, in_.size() - pos_);
        out.insert(out.end(), in_.begin() + pos_, in_.begin() + pos_ + n);
        pos_ += n;
        return n;
    }
    // in_ is never modified after construction, so the pointer stays valid while the object lives.
    const uint8_t* peekBuffered(size_t& n) override {
        n = in_.size() - pos_;
        return in_.data() + pos_;
    }
    // Clamped so the position never passes the end.
    void skipBuffered(size_t n) override { pos_ += std::min(n, in_.size() - pos_); }
    bool connected() override { return !closed_ && pos_ < in_.size(); }
    void write(const uint8_t* p, size_t n) override { written.insert(written.end(), p, p + n); }
    void clearBuffers() override {}
    void close() override { closed_ = true; }
    void setReadTimeout(int ms) override { timeout_ = ms; }
    int readTimeout() const override { return timeout_; }

private:
    Bytes in_;
    size_t pos_ = 0;
    bool closed_ = false;
    int timeout_ = 0;
};
