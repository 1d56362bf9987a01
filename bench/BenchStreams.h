#pragma once
// Streams for the benchmarks: FramebufferUpdates recorded from pelorin_testvncserver (libvncserver
// encoders over a desktop-like picture), split into rectangles so that they can be replayed
// plain or as a SecureVNC server frames them.
#include <cstdint>
#include <string>
#include <vector>

#include "rfb/IoHandler.h"
#include "viewer/core/ColorModel.h"

struct RecordedRect {
    int32_t encoding = 0;
    Bytes header;  // x, y, w, h, encoding as on the wire
    Bytes body;
};

struct RecordedUpdate {
    std::vector<RecordedRect> rects;
};

struct Recording {
    int width = 0, height = 0;
    ColorModel model = C24bit;
    int encoding = 16;
    std::vector<RecordedUpdate> updates;  // the first covers the whole framebuffer
    uint64_t bytes() const;
};

// Starts the test server at width x height, asks for `encoding` first in `model`, records the
// full update and then `steps` incremental updates, each after one scripted change; with a
// jpegQuality of 0 to 9 that level is offered too.
Recording RecordFromTestServer(int width, int height, ColorModel model, int encoding, int steps,
                               int jpegQuality = -1);

// The server-to-client bytes of updates [from, to): plain, or as a SecureVNC server sends them
// before enciphering (message types twice, rectangle lengths announced).
Bytes UpdateStream(const Recording& r, bool secure, size_t from = 0, size_t to = SIZE_MAX);

// AES-OFB with a zero IV, as the SecureVNC stream is enciphered.
Bytes Encipher(const Bytes& key, const Bytes& plain);
