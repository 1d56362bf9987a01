/*
 * Frames posted from any thread go into a bounded queue that a writer thread, started by the
 * constructor, drains onto the output descriptor. A reader thread, started only by startReading,
 * parses frames from the input descriptor and hands each to deliver. The mutex m_ guards the queue
 * and the stopping_, broken_ and dropped_ flags shared by post, both threads and stop. Both
 * threads poll in 200 ms slices and check stopping_ between them, so stop, which the destructor
 * also calls, can join them promptly.
 */
#include "ChatChannel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

ChatChannel::ChatChannel(int inFd, int outFd, Log log, size_t maxQueued)
    : in_(inFd), out_(outFd), log_(std::move(log)), maxQueued_(maxQueued) {
    writer_ = std::thread([this] { writeLoop(); });
}

ChatChannel::~ChatChannel() {
    stop();
}

void ChatChannel::stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
}

ChatChannel::Bytes ChatChannel::frame(int32_t code, const Bytes& text) {
    Bytes f;
    // The code goes out big-endian in four bytes: -1 becomes ff ff ff ff, and 5 becomes 00 00 00
    // 05.
    for (int s = 24; s >= 0; s -= 8) f.push_back(uint8_t(uint32_t(code) >> s));
    f.insert(f.end(), text.begin(), text.end());
    return f;
}

bool ChatChannel::post(int32_t code, const Bytes& text) {
    // Accepted forms are a code from -3 to -1 with empty text, or a non-negative code equal to the
    // text size, at most kChatFrameMax; code 3 with "abc" passes, code 4 with "abc" does not.
    if (code < kChatFinished || (code >= 0 && size_t(code) != text.size()) ||
        text.size() > kChatFrameMax || (code < 0 && !text.empty()))
        return false;
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_ || broken_) return false;
        if (queue_.size() >= maxQueued_) {
            // The program does not read: its lines are lost, the session is not.
            if (dropped_++ == 0) log_("chat: the user-side program does not read; dropping");
            return false;
        }
        queue_.push_back(frame(code, text));
    }
    cv_.notify_all();
    return true;
}

bool ChatChannel::waitFd(int fd, short events) {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_);
            if (stopping_) return false;
        }
        pollfd p{fd, events, 0};
        // The 200 ms timeout bounds how long a stop waits for a thread blocked here.
        int r = ::poll(&p, 1, 200);
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) return true;  // ready, or an error the next call reports
    }
}

void ChatChannel::writeLoop() {
    for (;;) {
        Bytes f;
        {
            std::unique_lock<std::mutex> g(m_);
            cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
            // A stop ends the writer even with frames still queued; those frames are never
            // written.
            if (stopping_) return;
            f = std::move(queue_.front());
            queue_.pop_front();
        }
        // A pipe that polls writable takes a page without blocking, so a stalled reader never
        // holds this thread past a stop.
        size_t at = 0;
        while (at < f.size()) {
            if (!waitFd(out_, POLLOUT)) return;
            ssize_t w = ::write(out_, f.data() + at, std::min<size_t>(f.size() - at, 4096));
            if (w < 0 && errno == EINTR) continue;
            // Zero bytes written or any error other than EINTR marks the channel broken_, so every
            // later post returns false instead of queueing frames nobody can send.
            if (w <= 0) {
                log_(std::string("chat: the user-side program went away: ") +
                     (w < 0 ? strerror(errno) : "closed"));
                std::lock_guard<std::mutex> g(m_);
                broken_ = true;
                queue_.clear();
                return;
            }
            at += size_t(w);
        }
    }
}

bool ChatChannel::readExact(uint8_t* dst, size_t n) {
    while (n > 0) {
        if (!waitFd(in_, POLLIN)) return false;
        ssize_t r = ::read(in_, dst, n);
        if (r < 0 && errno == EINTR) continue;
        // A return of 0 is end of file; both it and a stop make readExact false, which ends the
        // reading.
        if (r <= 0) return false;
        dst += r;
        n -= size_t(r);
    }
    return true;
}

void ChatChannel::startReading(std::function<void(int32_t, const Bytes&)> deliver) {
    reader_ = std::thread([this, d = std::move(deliver)] { readLoop(d); });
}

void ChatChannel::readLoop(std::function<void(int32_t, const Bytes&)> deliver) {
    try {
        for (;;) {
            uint8_t h[4];
            if (!readExact(h, 4)) {
                std::lock_guard<std::mutex> g(m_);
                // waitFd also fails on stop, so the closed-channel message is logged only when no
                // stop was asked for.
                if (!stopping_)
                    log_("chat: the user-side program closed it; its chat is no longer read");
                return;
            }
            int32_t code =
                int32_t(uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3]);
            // A code outside -3 to kChatFrameMax leaves the length of what follows unknown, so the
            // stream cannot be followed and reading ends.
            if (code < kChatFinished || code > int32_t(kChatFrameMax)) {
                log_("chat: the user-side program sent a frame of code " + std::to_string(code) +
                     "; its chat is no longer read");
                return;
            }
            // Negative codes carry no text: -2 gives an empty buffer, while 12 reads exactly 12
            // more bytes.
            Bytes text(size_t(std::max(0, code)));
            if (!text.empty() && !readExact(text.data(), text.size())) return;
            deliver(code, text);
        }
    } catch (const std::exception& e) {
        log_(std::string("chat: ") + e.what());
    }
}
