#pragma once
// A headless session of the real driver against a peer server, and the comparison of its whole
// framebuffer with what the server holds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "viewer/CanvasFixture.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

struct PeerSession {
    HeadlessHost host;
    ConnectionSettings bean;
    std::unique_ptr<SessionDriver> canvas;

    PeerSession(const std::string& address, int port, ColorModel model, int encoding) {
        bean.address = address;
        bean.port = port;
        bean.secureVnc = false;
        bean.colorModel = model;
        bean.encoding = encoding;
        canvas = std::make_unique<SessionDriver>(&host, nullptr);
        canvas->readTimeoutMs = 60000;
    }
    ~PeerSession() {
        if (canvas) {
            canvas->closeConnection(true);
            canvas->isTaskCanceled = true;
        }
    }
    void start() { canvas->initialize(&bean); }
    std::string failure() {
        std::lock_guard<std::recursive_mutex> g(host.lock());
        if (!host.closeRequested && !host.reconnectRequested) return "";
        return host.statusTexts.empty() ? "failed" : host.statusTexts.back();
    }
    // Waits for the first update that covered the whole framebuffer.
    bool waitFullFrame(int ms = 60000) {
        return host.waitUntil(
                   [&] {
                       return host.fullFrames > 0 || host.closeRequested || host.reconnectRequested;
                   },
                   ms) &&
               host.fullFrames > 0;
    }
    std::vector<uint32_t> fb() {
        std::lock_guard<std::mutex> g(canvas->framebufferLock());
        const Framebuffer& d = *canvas->framebuffer();
        return std::vector<uint32_t>(d.pixels(), d.pixels() + size_t(d.width()) * d.height());
    }
};

// How many pixels differ, and where the first one is, for failure messages.
inline std::string FbDifference(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want,
                                int width) {
    if (got.size() != want.size())
        return "sizes differ: " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i] && bad++ == 0) first = i;
    if (!bad) return "";
    std::ostringstream s;
    s << bad << " pixels differ; first at (" << first % width << "," << first / width << "): got "
      << std::hex << got[first] << " want " << want[first];
    return s.str();
}

// Polls until the session's framebuffer equals want() (the server may need several updates
// after a change); returns the last difference, "" when equal.
inline std::string WaitForPicture(PeerSession& s,
                                  const std::function<std::vector<uint32_t>()>& want, int width,
                                  int ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string diff;
    std::vector<uint32_t> target = want();
    for (;;) {
        diff = FbDifference(s.fb(), target, width);
        if (diff.empty() || std::chrono::steady_clock::now() > end || !s.failure().empty())
            return diff + s.failure();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A server colour as a 1-byte true-colour model shows it: each channel reduced to the model's
// levels with rounding (as libvncserver's translation tables do), the index looked up in the
// model's palette.
inline uint32_t ReducedColor(ColorModel m, uint32_t argb) {
    if (m == C24bit) return argb | 0xFF000000u;
    int r = argb >> 16 & 255, g = argb >> 8 & 255, b = argb & 255;
    auto level = [](int c, int max) { return (c * max + 127) / 255; };
    int index;
    switch (m) {
        case C64:
        case C4:
            index = level(r, 3) << 4 | level(g, 3) << 2 | level(b, 3);
            break;
        case C8:
        case C2:
            index = level(r, 1) << 2 | level(g, 1) << 1 | level(b, 1);
            break;
        default:
            index = level(r, 7) | level(g, 7) << 3 | level(b, 3) << 6;
    }
    return ExpectedIndexColor(m, index);
}

inline std::vector<uint32_t> Reduced(std::vector<uint32_t> px, ColorModel m) {
    for (uint32_t& p : px) p = ReducedColor(m, p);
    return px;
}

// One encoding in one colour model, for the test server's pixel-exact runs.
struct DecodingCase {
    int encoding;
    ColorModel model;
};

// Every encoding the test server sends (CopyRect comes with the scripted moves) in every model.
inline std::vector<DecodingCase> AllDecodingCases() {
    std::vector<DecodingCase> v;
    for (int e : {0, 2, 4, 5, 6, 7, 16})
        for (ColorModel m : {C24bit, C256, C64, C8, C4, C2}) v.push_back({e, m});
    return v;
}

inline std::string DecodingCaseName(const testing::TestParamInfo<DecodingCase>& i) {
    static const char* m[] = {"CNIL", "C24bit", "C256", "C64", "C8", "C4", "C2"};
    return SessionDriver::encodingName(i.param.encoding) + "_" + m[i.param.model];
}
