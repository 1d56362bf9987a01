#pragma once
// The session driver's side of local input: turns pointer actions, key codes and named-key
// combinations into the protocol engine's pointer and key events, and keeps the last pointer
// position and buttons sent. The viewer's keyboard and pointer handlers call it on the UI thread.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "viewer/core/Clock.h"

class RfbConnection;
class MetaKeyState;

// What the input senders need of the protocol engine. Writes may throw the engine's error.
class RfbInputSink {
public:
    virtual ~RfbInputSink() = default;
    virtual bool engineExists() = 0;
    virtual bool inNormalProtocol() = 0;
    virtual int framebufferWidth() = 0;
    virtual int framebufferHeight() = 0;
    // The server is UltraVNC on Windows: characters go in its code page (RfbConnection).
    virtual bool windowsKeys() = 0;
    virtual bool desktopMac() = 0;
    virtual void writeKeyEvent(int keysym, int32_t metaState, bool down) = 0;
    virtual void writePointerEvent(int x, int y, int32_t modifiers, int32_t pointerMask,
                                   bool isMouseButtonUp) = 0;
    virtual void writeClientCutText(const std::string& utf8) = 0;
    // A pointer write failed: the session is beyond repair (the driver's isTaskCanceled).
    virtual void cancelTask() = 0;
};

// The sink over a live engine. The engine may come and go with reconnects, so it is fetched on
// every call; writes without an engine do nothing.
class ProtoInputSink : public RfbInputSink {
public:
    ProtoInputSink(std::function<RfbConnection*()> engine, std::function<void()> onCancel);
    bool engineExists() override;
    bool inNormalProtocol() override;
    int framebufferWidth() override;
    int framebufferHeight() override;
    bool windowsKeys() override;
    bool desktopMac() override;
    void writeKeyEvent(int keysym, int32_t metaState, bool down) override;
    void writePointerEvent(int x, int y, int32_t modifiers, int32_t pointerMask,
                           bool isMouseButtonUp) override;
    void writeClientCutText(const std::string& utf8) override;
    void cancelTask() override;
    // Where the framebuffer size comes from instead of the engine's fields, which the session
    // thread writes (width, height as one pair).
    void setSizeSource(std::function<std::pair<int, int>()> size) { size_ = std::move(size); }

private:
    std::function<std::pair<int, int>()> size_;
    std::function<RfbConnection*()> engine_;
    std::function<void()> onCancel_;
};

// Pointer actions.
enum : int { paPress = 0, paRelease = 1, paMove = 2 };
// Key actions of processLocalKeyEvent.
enum : int { kaPress = 1, kaRelease = 2 };

class VncInput {
public:
    VncInput(RfbInputSink& sink, Clock& clock);

    // Sends a pointer event at (x, y) clamped to the framebuffer; the result is always false.
    bool processPointerEvent(int x, int y, int action, int32_t modifiers, bool mouseIsDown,
                             int32_t mouseButton);
    // One wheel click at the last pointer position, at most one per delayMs.
    void mouseScroll(int32_t scrollButton, int delayMs);
    // Key code and character to a keysym event; true when handled. With a physical key (any
    // number that names the key pressed, 0 for none) the release sends the keysym its press
    // went down as, whatever the release reports: a modifier let go first changes the character
    // ('#' comes up as '3'), and so does a layout that switched in between.
    bool processLocalKeyEvent(int32_t keyChar, int keyCode, int action, int32_t metaState,
                              uint64_t physicalKey = 0);
    // Lets every key still down on the server come up (the window lost the keyboard).
    void releaseHeldKeys();
    // A preset combination: press and release of its key or mouse button with its flags.
    void sendMetaKey(const MetaKeyState& bean);

    RfbInputSink& sink() { return sink_; }
    Clock& clock() { return clock_; }

    int32_t pointerMask = 0;
    int mouseX = 0, mouseY = 0;
    Clock::time_point mouseScrollLastTime{};
    int32_t mouseScrollButton = 0;
    int32_t lastKeyDown = 0;

private:
    // Keys down on the server by physical key, with the keysym each went down as, in the order
    // they went down.
    std::vector<std::pair<uint64_t, int32_t>> held_;

    RfbInputSink& sink_;
    Clock& clock_;
};
