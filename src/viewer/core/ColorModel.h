#pragma once
// Colour models the viewer can ask the server for: pixel format, palette and names.
#include <array>
#include <cstdint>
#include <string>

class RfbConnection;

enum ColorModel : uint8_t { CNIL = 0, C24bit, C256, C64, C8, C4, C2 };

using ColorPalette = std::array<uint32_t, 256>;

class ColorModelTraits {
public:
    explicit ColorModelTraits(ColorModel v = CNIL) : value(v) {}

    // The model itself (a C++ keyword keeps the original field name `this` out).
    ColorModel value;

    // Each operation takes a model; CNIL means this object's own model. An object whose own
    // model is CNIL behaves as C256 except in nameString.
    int bpp(ColorModel typ = CNIL) const;
    void setPixelFormat(RfbConnection& rfb, ColorModel typ = CNIL) const;
    // 256 ARGB colours indexed by the pixel byte; null for 24-bit.
    const ColorPalette* palette(ColorModel typ = CNIL) const;
    std::string toString(ColorModel typ = CNIL) const;
    std::string nameString(ColorModel typ = CNIL) const;

    // "C24bit" ... "C2" to the model; false for anything else.
    static bool fromName(const std::string& name, ColorModel& out);

private:
    ColorModel effective(ColorModel typ) const;
};

struct PixelFormatRow {
    int bits, depth;
    bool bigEndian, trueColour;
    int redMax, greenMax, blueMax, redShift, greenShift, blueShift;
    bool greyScale;
};
// The pixel format a model asks for (CNIL counts as C256).
PixelFormatRow pixelFormatOf(ColorModel m);
