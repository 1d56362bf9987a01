/*
 * A bounded byte FIFO: buf_ holds used_ bytes starting at pos_ and wrapping at size_. write and
 * read copy as much as fits, in at most two memcpy pieces, and return the count. writeSpan and
 * commit let a producer fill the space in place. All state changes under one recursive mutex; it
 * is recursive because resize calls read while already holding it.
 */
#include "rfb/ByteRingBuffer.h"

#include <algorithm>
#include <cstring>

#include "rfb/RfbError.h"

ByteRingBuffer::ByteRingBuffer(int size, const std::string& name) : name_(name) {
    if (size <= 0) throw RfbError("size must be bigger than 0");
    // Storage comes with the first write: plain-mode connections never need it.
    size_ = size;
}

int ByteRingBuffer::write(const uint8_t* buf, int pos, int len) {
    if (len == 0) return 0;
    if (len < 0) throw RfbError("len must be bigger than -1");
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // An empty buffer restarts at index 0, which gives the next write the longest unbroken
    // stretch.
    if (used_ == 0) pos_ = 0;
    // Storage is allocated lazily, the first time a write needs it.
    if (buf_.size() != size_t(size_)) buf_.assign(size_t(size_), 0);
    int free = size_ - used_;
    int stored = 0;
    // Stored bytes don't wrap, so the free room is the tail and then the head. With size 8, pos 2
    // and used 3, up to 3 bytes go to indices 5..7 and up to 2 more to indices 0..1.
    if (pos_ + used_ < size_) {
        int first = std::min(len, free - pos_);
        if (first > 0) {
            std::memcpy(buf_.data() + pos_ + used_, buf + pos, size_t(first));
            stored = first;
        }
        int second = std::min(len - stored, pos_);
        if (second > 0) {
            std::memcpy(buf_.data(), buf + pos + stored, size_t(second));
            stored += second;
        }
    } else {
        // Stored bytes wrap, so the free room is the single gap that ends at pos_.
        int n = std::min(len, free);
        int at = pos_ + used_;
        if (at >= size_) at -= size_;
        if (n > 0) std::memcpy(buf_.data() + at, buf + pos, size_t(n));
        stored = n;
    }
    used_ += stored;
    // Can be less than len; the bytes that don't fit are not stored, and no error is raised.
    return stored;
}

int ByteRingBuffer::read(uint8_t* buf, int pos, int len) {
    if (len < 0) throw RfbError("len must be bigger than -1");
    std::lock_guard<std::recursive_mutex> g(mutex_);
    int first = std::min({used_, size_ - pos_, len});
    if (first > 0) std::memcpy(buf + pos, buf_.data() + pos_, size_t(first));
    pos_ += first;
    if (pos_ >= size_) pos_ -= size_;
    used_ -= first;
    int second = std::min(len - first, used_);
    if (second > 0) std::memcpy(buf + pos + first, buf_.data() + pos_, size_t(second));
    pos_ += second;
    if (pos_ >= size_) pos_ -= size_;
    used_ -= second;
    return first + second;
}

void ByteRingBuffer::resize(int newSize) {
    if (newSize < 1) throw RfbError("newSize must be bigger than 0");
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // Shrinking below the stored count drops the oldest bytes. With used 10 and newSize 6, the
    // first 4 bytes are dropped.
    if (newSize < used_) {
        int drop = used_ - newSize;
        pos_ += drop;
        if (pos_ >= size_) pos_ -= size_;
        used_ -= drop;
    }
    Bytes fresh(size_t(newSize), 0);
    // Reading copies the bytes in order into the fresh array, so they start at index 0.
    int n = read(fresh.data(), 0, used_);
    buf_.swap(fresh);
    size_ = newSize;
    pos_ = 0;
    used_ = n;
}

int ByteRingBuffer::getSize() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return size_;
}

int ByteRingBuffer::getUsed() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return used_;
}

int ByteRingBuffer::getFree() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return size_ - used_;
}

int ByteRingBuffer::position() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return pos_;
}

void ByteRingBuffer::clear() {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    pos_ = 0;
    used_ = 0;
}

uint8_t* ByteRingBuffer::writeSpan(int& len) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (used_ == 0) pos_ = 0;
    if (buf_.size() != size_t(size_)) buf_.assign(size_t(size_), 0);
    int at = pos_ + used_;
    // When stored bytes wrap, the span ends at pos_; otherwise it runs to the end of the array,
    // even if indices before pos_ are also free.
    if (at >= size_) {
        at -= size_;
        len = pos_ - at;
    } else {
        len = size_ - at;
    }
    return buf_.data() + at;
}

void ByteRingBuffer::commit(int n) {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    // Negative counts and counts above the free room are clamped.
    used_ += std::clamp(n, 0, size_ - used_);
}
