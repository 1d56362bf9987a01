#pragma once
// Colour models the viewer can ask the server for: pixel format, palette and names.
#include <array>
#include <cstdint>
#include <string>

class TRfbProto;

enum TCOLORMODEL_enum : uint8_t { CNIL = 0, C24bit, C256, C64, C8, C4, C2 };

using TColorPalette = std::array<uint32_t, 256>;

class TCOLORMODEL {
public:
    explicit TCOLORMODEL(TCOLORMODEL_enum v = CNIL) : value(v) {}

    // The model itself (a C++ keyword keeps the original field name `this` out).
    TCOLORMODEL_enum value;

    // Each operation takes a model; CNIL means this object's own model. An object whose own
    // model is CNIL behaves as C256 except in nameString.
    int bpp(TCOLORMODEL_enum typ = CNIL) const;
    void setPixelFormat(TRfbProto& rfb, TCOLORMODEL_enum typ = CNIL) const;
    // 256 ARGB colours indexed by the pixel byte; null for 24-bit.
    const TColorPalette* palette(TCOLORMODEL_enum typ = CNIL) const;
    std::string toString(TCOLORMODEL_enum typ = CNIL) const;
    std::string nameString(TCOLORMODEL_enum typ = CNIL) const;

    // "C24bit" ... "C2" to the model; false for anything else.
    static bool fromName(const std::string& name, TCOLORMODEL_enum& out);

private:
    TCOLORMODEL_enum effective(TCOLORMODEL_enum typ) const;
};

struct TPixelFormatRow {
    int bits, depth;
    bool bigEndian, trueColour;
    int redMax, greenMax, blueMax, redShift, greenShift, blueShift;
    bool greyScale;
};
// The pixel format a model asks for (CNIL counts as C256).
TPixelFormatRow PixelFormatOf(TCOLORMODEL_enum m);
