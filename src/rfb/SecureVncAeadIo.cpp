/*
 * Turns the raw connection's bytes into opened record payload, and seals each write as records.
 * pump opens whatever records raw already holds without blocking: whole ones come straight from
 * raw's buffer, and split ones are assembled in record_. Payloads gather in plain_ between pos_
 * and end_, where every read method takes them. Only readExact blocks partway through a record,
 * through takeRecordBytes with wait. A failed check is kept in failure_ and thrown only once the
 * payload opened before it has been read.
 */
#include "rfb/SecureVncAeadIo.h"

#include <algorithm>
#include <chrono>
#include <cstring>

SecureVncAeadIo::SecureVncAeadIo(IoHandler* raw, std::unique_ptr<SecureVncAead> aead)
    : raw_(raw),
      aead_(std::move(aead)),
      record_(SecureVncAead::kHeader + SecureVncAead::kMaxPayload + SecureVncAead::kTag) {}

// Resets to the front once drained; otherwise it moves unread bytes forward before growing, so
// plain_ stays near kMaxAhead plus one payload. Example: with size 65536, pos_ 40000 and end_
// 60000, room is 5536; after the move end_ is 20000, room 45536 is still short, so plain_ grows to
// 85536. Pointers from peekBuffered do not survive this.
uint8_t* SecureVncAeadIo::payloadRoom() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (plain_.size() - end_ < SecureVncAead::kMaxPayload) {
        if (pos_ > 0) {
            std::memmove(plain_.data(), plain_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (plain_.size() - end_ < SecureVncAead::kMaxPayload)
            plain_.resize(end_ + SecureVncAead::kMaxPayload);
    }
    return plain_.data() + end_;
}

void SecureVncAeadIo::openAssembled() {
    end_ += aead_->open(record_.data(), payloadRoom());
    recordHave_ = 0;
}

void SecureVncAeadIo::takeRecordBytes(size_t n, bool wait) {
    // Without wait, n shrinks to what raw already holds, so this never blocks and may take less
    // than asked.
    if (!wait) n = std::min(n, raw_->inputBufferSize());
    if (n == 0) return;
    raw_->readExact(record_.data() + recordHave_, n);
    recordHave_ += n;
}

void SecureVncAeadIo::pump() {
    // The records before a bad one are read first; then the failure ends every read.
    if (failure_) {
        if (available() == 0) std::rethrow_exception(failure_);
        return;
    }
    try {
        pumpRecords();
    } catch (const RecordCheckError&) {
        failure_ = std::current_exception();
        if (available() == 0) throw;
    }
}

void SecureVncAeadIo::pumpRecords() {
    // kMaxAhead bounds how much payload piles up for a slow reader; at the cap the rest stays in
    // raw.
    while (available() < kMaxAhead) {
        if (recordHave_ == 0) {
            // A whole record in the connection's own buffer opens from there, without a copy.
            size_t span = 0;
            const uint8_t* p = raw_->peekBuffered(span);
            if (p && span >= SecureVncAead::kHeader) {
                const size_t size = SecureVncAead::recordSize(p);
                if (span >= size) {
                    end_ += aead_->open(p, payloadRoom());
                    raw_->skipBuffered(size);
                    continue;
                }
            }
        }
        // raw is empty: a partly assembled record stays in record_ for the next call.
        if (raw_->inputBufferSize() == 0) return;
        if (recordHave_ < SecureVncAead::kHeader) {
            takeRecordBytes(SecureVncAead::kHeader - recordHave_, false);
            if (recordHave_ < SecureVncAead::kHeader) return;
        }
        const size_t size = SecureVncAead::recordSize(record_.data());
        takeRecordBytes(size - recordHave_, false);
        if (recordHave_ < size) return;
        openAssembled();
    }
}

size_t SecureVncAeadIo::inputBufferSize() {
    if (available() == 0) pump();
    return available();
}

bool SecureVncAeadIo::waitForPayload(int ms, size_t have) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pump();
        if (available() > have) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        // pump took in all the connection had, so this waits for bytes that are new.
        if (!raw_->waitForMoreData(int(left))) {
            // raw's wait failed; one last pump collects anything that arrived meanwhile.
            pump();
            return available() > have;
        }
    }
}

bool SecureVncAeadIo::waitForData(int ms) {
    return available() > 0 || waitForPayload(ms, 0);
}

bool SecureVncAeadIo::waitForMoreData(int ms) {
    return waitForPayload(ms, available());
}

void SecureVncAeadIo::readExact(uint8_t* dst, size_t n) {
    while (n > 0) {
        if (available() == 0) pump();
        if (available() == 0) {
            // Nothing whole yet: the rest of one record, waiting as the connection does.
            if (recordHave_ < SecureVncAead::kHeader)
                takeRecordBytes(SecureVncAead::kHeader - recordHave_, true);
            takeRecordBytes(SecureVncAead::recordSize(record_.data()) - recordHave_, true);
            openAssembled();
        }
        const size_t k = std::min(n, available());
        std::memcpy(dst, plain_.data() + pos_, k);
        pos_ += k;
        dst += k;
        n -= k;
    }
}

size_t SecureVncAeadIo::readBuffered(Bytes& out, size_t max) {
    pump();
    const size_t k = std::min(max, available());
    out.insert(out.end(), plain_.begin() + long(pos_), plain_.begin() + long(pos_ + k));
    pos_ += k;
    return k;
}

const uint8_t* SecureVncAeadIo::peekBuffered(size_t& n) {
    if (available() == 0) pump();
    n = available();
    return plain_.data() + pos_;
}

void SecureVncAeadIo::skipBuffered(size_t n) {
    pos_ += std::min(n, available());
}

bool SecureVncAeadIo::connected() {
    // Unread opened payload counts as connected even after raw has closed.
    return available() > 0 || raw_->connected();
}

void SecureVncAeadIo::write(const uint8_t* p, size_t n) {
    // The lock keeps each call's records whole and in sequence order on the wire, and guards out_,
    // which seal appends to and so is cleared first.
    std::lock_guard<std::mutex> g(writeMutex_);
    out_.clear();
    aead_->seal(p, n, out_);
    raw_->write(out_.data(), out_.size());
}

void SecureVncAeadIo::clearBuffers() {
    raw_->clearBuffers();
    // A half-assembled record is dropped too; failure_ stays set.
    pos_ = end_ = 0;
    recordHave_ = 0;
}
