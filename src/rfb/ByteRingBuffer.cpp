#include "rfb/ByteRingBuffer.h"

#include <algorithm>
#include <cstring>

#include "rfb/RfbError.h"

ByteRingBuffer::ByteRingBuffer(int size, const std::string& name) : rName(name) {
    if (size <= 0) throw RfbError("size must be bigger than 0");
    // Storage comes with the first write: plain-mode connections never need it.
    rBufSize = size;
}

int ByteRingBuffer::write(const uint8_t* buf, int pos, int len) {
    if (len == 0) return 0;
    if (len < 0) throw RfbError("len must be bigger than -1");
    std::lock_guard<std::recursive_mutex> g(LockSafe);
    if (rBufUsed == 0) rBufPos = 0;
    if (rBuf.size() != size_t(rBufSize)) rBuf.assign(size_t(rBufSize), 0);
    int free = rBufSize - rBufUsed;
    int stored = 0;
    if (rBufPos + rBufUsed < rBufSize) {
        int first = std::min(len, free - rBufPos);
        if (first > 0) {
            std::memcpy(rBuf.data() + rBufPos + rBufUsed, buf + pos, size_t(first));
            stored = first;
        }
        int second = std::min(len - stored, rBufPos);
        if (second > 0) {
            std::memcpy(rBuf.data(), buf + pos + stored, size_t(second));
            stored += second;
        }
    } else {
        int n = std::min(len, free);
        int at = rBufPos + rBufUsed;
        if (at >= rBufSize) at -= rBufSize;
        if (n > 0) std::memcpy(rBuf.data() + at, buf + pos, size_t(n));
        stored = n;
    }
    rBufUsed += stored;
    return stored;
}

int ByteRingBuffer::read(uint8_t* buf, int pos, int len) {
    if (len < 0) throw RfbError("len must be bigger than -1");
    std::lock_guard<std::recursive_mutex> g(LockSafe);
    int first = std::min({rBufUsed, rBufSize - rBufPos, len});
    if (first > 0) std::memcpy(buf + pos, rBuf.data() + rBufPos, size_t(first));
    rBufPos += first;
    if (rBufPos >= rBufSize) rBufPos -= rBufSize;
    rBufUsed -= first;
    int second = std::min(len - first, rBufUsed);
    if (second > 0) std::memcpy(buf + pos + first, rBuf.data() + rBufPos, size_t(second));
    rBufPos += second;
    if (rBufPos >= rBufSize) rBufPos -= rBufSize;
    rBufUsed -= second;
    return first + second;
}

void ByteRingBuffer::resize(int newSize) {
    if (newSize < 1) throw RfbError("newSize must be bigger than 0");
    std::lock_guard<std::recursive_mutex> g(LockSafe);
    if (newSize < rBufUsed) {
        int drop = rBufUsed - newSize;
        rBufPos += drop;
        if (rBufPos >= rBufSize) rBufPos -= rBufSize;
        rBufUsed -= drop;
    }
    Bytes fresh(size_t(newSize), 0);
    int n = read(fresh.data(), 0, rBufUsed);
    rBuf.swap(fresh);
    rBufSize = newSize;
    rBufPos = 0;
    rBufUsed = n;
}

int ByteRingBuffer::getSize() {
    std::lock_guard<std::recursive_mutex> g(LockSafe);
    return rBufSize;
}

int ByteRingBuffer::getUsed() {
    std::lock_guard<std::recursive_mutex> g(LockSafe);
    return rBufUsed;
}

void ByteRingBuffer::clear() {
    std::lock_guard<std::recursive_mutex> g(LockSafe);
    rBufPos = 0;
    rBufUsed = 0;
}

uint8_t* ByteRingBuffer::writeSpan(int& len) {
    std::lock_guard<std::recursive_mutex> g(LockSafe);
    if (rBufUsed == 0) rBufPos = 0;
    if (rBuf.size() != size_t(rBufSize)) rBuf.assign(size_t(rBufSize), 0);
    int at = rBufPos + rBufUsed;
    if (at >= rBufSize) {
        at -= rBufSize;
        len = rBufPos - at;
    } else {
        len = rBufSize - at;
    }
    return rBuf.data() + at;
}

void ByteRingBuffer::commit(int n) {
    std::lock_guard<std::recursive_mutex> g(LockSafe);
    rBufUsed += std::clamp(n, 0, rBufSize - rBufUsed);
}
