#pragma once
// The chat between the viewer and the user-side program that started us, over two pipes the
// parent holds (our standard input and output), so nothing else on the machine can speak on
// it. Both directions carry the same frames: a 4-byte big-endian signed code, then for a code
// of 0 or more that many bytes of UTF-8 text (at most kChatFrameMax); -1 the chat was opened,
// -2 closed, -3 finished.
//
// Towards the program nothing ever blocks the session: frames wait in a bounded queue and are
// dropped when the program does not read them. From the program, a frame that breaks the form
// ends the reading (the chat goes quiet, the session goes on).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr size_t kChatFrameMax = 4096;
constexpr int32_t kChatOpen = -1, kChatClose = -2, kChatFinished = -3;

class ChatChannel {
public:
    using Bytes = std::vector<uint8_t>;
    using Log = std::function<void(const std::string&)>;

    // inFd, outFd: not owned (our standard input and output).
    ChatChannel(int inFd, int outFd, Log log, size_t maxQueued = 64);
    ~ChatChannel();
    ChatChannel(const ChatChannel&) = delete;
    ChatChannel& operator=(const ChatChannel&) = delete;

    // A viewer's chat message for the program; false when it was dropped (queue full, channel
    // gone, bad code). Never blocks.
    bool post(int32_t code, const Bytes& text);
    // Starts reading the program's frames; each whole one goes to deliver (on the reading
    // thread). An exception from deliver ends the reading.
    void startReading(std::function<void(int32_t code, const Bytes& text)> deliver);
    // Ends both threads (within a fraction of a second).
    void stop();

    // The frame for code and text, as it goes on the pipe.
    static Bytes frame(int32_t code, const Bytes& text);

private:
    void writeLoop();
    void readLoop(std::function<void(int32_t, const Bytes&)> deliver);
    // Waits until fd is ready for events, or stop; false on stop.
    bool waitFd(int fd, short events);
    bool readExact(uint8_t* dst, size_t n);

    int in_, out_;
    Log log_;
    size_t maxQueued_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Bytes> queue_;
    bool stopping_ = false;
    bool broken_ = false;
    size_t dropped_ = 0;
    std::thread writer_, reader_;
};
