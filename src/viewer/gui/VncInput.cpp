#include "viewer/gui/VncInput.h"

#include <algorithm>
#include <exception>

#include "rfb/RfbConnection.h"
#include "viewer/gui/KeyMapping.h"
#include "viewer/gui/MetaKeys.h"

ProtoInputSink::ProtoInputSink(std::function<RfbConnection*()> engine,
                               std::function<void()> onCancel)
    : engine_(std::move(engine)), onCancel_(std::move(onCancel)) {}

bool ProtoInputSink::engineExists() {
    return engine_() != nullptr;
}

bool ProtoInputSink::inNormalProtocol() {
    RfbConnection* rfb = engine_();
    return rfb && rfb->inNormalProtocol();
}

int ProtoInputSink::framebufferWidth() {
    if (size_) return size_().first;
    RfbConnection* rfb = engine_();
    return rfb ? rfb->framebufferWidth() : 0;
}

int ProtoInputSink::framebufferHeight() {
    if (size_) return size_().second;
    RfbConnection* rfb = engine_();
    return rfb ? rfb->framebufferHeight() : 0;
}

bool ProtoInputSink::windowsKeys() {
    RfbConnection* rfb = engine_();
    return rfb && rfb->windowsKeys();
}

bool ProtoInputSink::desktopMac() {
    RfbConnection* rfb = engine_();
    return rfb && rfb->desktopMac();
}

void ProtoInputSink::writeKeyEvent(int keysym, int32_t metaState, bool down) {
    if (RfbConnection* rfb = engine_()) rfb->writeKeyEvent(keysym, metaState, down);
}

void ProtoInputSink::writePointerEvent(int x, int y, int32_t modifiers, int32_t pointerMask,
                                       bool isMouseButtonUp) {
    if (RfbConnection* rfb = engine_())
        rfb->writePointerEvent(x, y, modifiers, pointerMask, isMouseButtonUp);
}

void ProtoInputSink::writeClientCutText(const std::string& utf8) {
    if (RfbConnection* rfb = engine_()) rfb->writeClientCutText(utf8);
}

void ProtoInputSink::cancelTask() {
    if (onCancel_) onCancel_();
}

VncInput::VncInput(RfbInputSink& sink, Clock& clock) : sink_(sink), clock_(clock) {}

bool VncInput::processPointerEvent(int x, int y, int action, int32_t modifiers, bool mouseIsDown,
                                   int32_t mouseButton) {
    if (!sink_.engineExists() || !sink_.inNormalProtocol()) return false;
    if (action == paPress || (action == paMove && mouseIsDown))
        pointerMask = mouseButton;
    else if (action == paRelease)
        pointerMask = 0;
    // Outside the framebuffer means its last column or row.
    mouseX = std::clamp(x, 0, std::max(0, sink_.framebufferWidth() - 1));
    mouseY = std::clamp(y, 0, std::max(0, sink_.framebufferHeight() - 1));
    try {
        sink_.writePointerEvent(mouseX, mouseY, modifiers, pointerMask, action == paRelease);
    } catch (const std::exception&) {
        sink_.cancelTask();
    }
    return false;
}

void VncInput::mouseScroll(int32_t scrollButton, int delayMs) {
    Clock::time_point now = clock_.now();
    if (now < mouseScrollLastTime + std::chrono::milliseconds(delayMs)) return;
    mouseScrollLastTime = now;
    mouseScrollButton = scrollButton;
    try {
        sink_.writePointerEvent(mouseX, mouseY, 0, scrollButton, false);
        sink_.writePointerEvent(mouseX, mouseY, 0, 0, false);
    } catch (const std::exception&) {
    }
}

bool VncInput::processLocalKeyEvent(int32_t keyChar, int keyCode, int action, int32_t metaState,
                                    uint64_t physicalKey) {
    const bool press = action == kaPress;
    // The volume keys of tablets scroll like a wheel.
    if (keyCode == vk::VolumeDown || keyCode == vk::VolumeUp) {
        int32_t bit = keyCode == vk::VolumeDown ? 16 : 8;
        if (press) {
            if (bit != mouseScrollButton) {
                pointerMask |= bit;
                mouseScroll(bit, 200);
            }
        } else {
            pointerMask &= ~bit;
        }
        try {
            sink_.writePointerEvent(mouseX, mouseY, metaState, pointerMask, !press);
        } catch (const std::exception&) {
        }
        return true;
    }

    if (!sink_.engineExists() || !sink_.inNormalProtocol()) return false;

    int32_t keysym = keyCodeToKeysym(keyCode);
    if (keysym == 0) {
        keysym = keyChar;
        if (keysym == 0 && keyCode != 0) {
            keysym = keyCode;
            if (keysym >= 'A' && keysym <= 'Z' && !(metaState & 1)) keysym += 'a' - 'A';
        }
    }
    if (physicalKey != 0) {
        auto held = std::find_if(held_.begin(), held_.end(),
                                 [&](const auto& h) { return h.first == physicalKey; });
        if (press) {
            if (held == held_.end()) {
                held_.emplace_back(physicalKey, keysym);
            } else if (held->second != keysym) {
                // A repeat that now means another keysym lets the first one up.
                try {
                    sink_.writeKeyEvent(held->second, metaState, false);
                } catch (const std::exception&) {
                }
                held->second = keysym;
            }
        } else if (held != held_.end()) {
            keysym = held->second;
            held_.erase(held);
        } else if (keyChar != 0) {
            // A character whose press never went out (an input method took it, or it went
            // down in another window): its release would come up alone.
            return true;
        }
    }
    try {
        if (press) {
            lastKeyDown = keysym;
        } else if ((keyCode == vk::Tab || keyCode == vk::Return) && keysym != lastKeyDown) {
            // The press went to another window (a dialog closed by Enter, a Tab into the view).
            sink_.writeKeyEvent(keysym, metaState, true);
        }
        sink_.writeKeyEvent(keysym, metaState, press);
    } catch (const std::exception&) {
    }
    return true;
}

void VncInput::releaseHeldKeys() {
    std::vector<std::pair<uint64_t, int32_t>> held;
    held.swap(held_);
    if (!sink_.engineExists() || !sink_.inNormalProtocol()) return;
    try {
        // Released without modifiers, which lets every modifier up after them (a Shift_L release
        // goes out only when it is held, so with no key held it just ends the modifiers).
        for (auto h = held.rbegin(); h != held.rend(); ++h)
            sink_.writeKeyEvent(h->second, 0, false);
        sink_.writeKeyEvent(0xFFE1, 0, false);
    } catch (const std::exception&) {
    }
}

void VncInput::sendMetaKey(const MetaKeyState& bean) {
    try {
        if (bean.isMouseClick()) {
            sink_.writePointerEvent(mouseX, mouseY, bean.metaFlags(), bean.mouseButtons(), false);
            // The combination's modifiers come up with it (a button-up event lets them go);
            // left held, they would turn whatever is typed next into remote shortcuts.
            sink_.writePointerEvent(mouseX, mouseY, bean.metaFlags(), 0, true);
        } else {
            sink_.writeKeyEvent(bean.keySym(), bean.metaFlags(), true);
            // Released without modifiers: the engine lets them up after the key.
            sink_.writeKeyEvent(bean.keySym(), 0, false);
        }
    } catch (const std::exception&) {
    }
}
