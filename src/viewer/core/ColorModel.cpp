/*
 * Maps each ColorModel to the RFB pixel format the viewer asks for, the 256-entry ARGB palette
 * that turns a one-byte pixel into a colour, a display label and an enum name. Every member except
 * nameString resolves its argument through effective, so CNIL falls back to the object's own model
 * and then to C256. The three palettes are built once, on the first call to palette, and shared by
 * all objects.
 */
#include "viewer/core/ColorModel.h"

#include "rfb/RfbConnection.h"

namespace {
// Index bits 0-2 pick red and bits 3-5 green from eight spread levels, and bits 6-7 pick blue in
// steps of 0x55, matching the C256 shifts 0, 3 and 6. Example: index 0xC7 gives red 0xFF, green
// 0x00 and blue 0xFF, so 0xFFFF00FF.
ColorPalette makeBgr233() {
    static const uint8_t levels[8] = {0x00, 0x24, 0x49, 0x6D, 0x92, 0xB6, 0xDB, 0xFF};
    ColorPalette p{};
    for (int i = 0; i < 256; i++) {
        uint32_t r = levels[i & 7], g = levels[(i >> 3) & 7], b = uint32_t((i >> 6) & 3) * 0x55;
        p[i] = 0xFF000000u | r << 16 | g << 8 | b;
    }
    return p;
}

// Only the low six bits count, two per channel with red highest, matching the shifts 4, 2 and 0 of
// C64 and C4; each two-bit value times 0x55 turns 3 into 0xFF.
ColorPalette makeRgb222() {
    ColorPalette p{};
    for (int i = 0; i < 256; i++) {
        int j = i & 63;
        uint32_t r = uint32_t((j >> 4) & 3) * 0x55, g = uint32_t((j >> 2) & 3) * 0x55,
                 b = uint32_t(j & 3) * 0x55;
        p[i] = 0xFF000000u | r << 16 | g << 8 | b;
    }
    return p;
}

// One bit per channel (red bit 2, green bit 1, blue bit 0), each fully on or off; higher bits are
// ignored.
ColorPalette makeRgb111() {
    ColorPalette p{};
    for (int i = 0; i < 256; i++) {
        uint32_t r = (i & 4) ? 0xFF : 0, g = (i & 2) ? 0xFF : 0, b = (i & 1) ? 0xFF : 0;
        p[i] = 0xFF000000u | r << 16 | g << 8 | b;
    }
    return p;
}
}  // namespace

ColorModel ColorModelTraits::effective(ColorModel typ) const {
    ColorModel m = typ == CNIL ? value : typ;
    return m == CNIL ? C256 : m;
}

// Field order is bits, depth, bigEndian, trueColour, the three maxima, the three shifts and
// greyScale; C4 and C2 reuse the C64 and C8 layouts with greyScale set.
PixelFormatRow pixelFormatOf(ColorModel m) {
    switch (m) {
        case C24bit:
            return {32, 24, false, true, 255, 255, 255, 16, 8, 0, false};
        case C64:
            return {8, 6, false, true, 3, 3, 3, 4, 2, 0, false};
        case C8:
            return {8, 3, false, true, 1, 1, 1, 2, 1, 0, false};
        case C4:
            return {8, 6, false, true, 3, 3, 3, 4, 2, 0, true};
        case C2:
            return {8, 3, false, true, 1, 1, 1, 2, 1, 0, true};
        case CNIL:
        case C256:
        default:
            return {8, 8, false, true, 7, 7, 3, 0, 3, 6, false};
    }
}

int ColorModelTraits::bpp(ColorModel typ) const {
    return effective(typ) == C24bit ? 4 : 1;
}

void ColorModelTraits::setPixelFormat(RfbConnection& rfb, ColorModel typ) const {
    PixelFormatRow f = pixelFormatOf(effective(typ));
    rfb.writeSetPixelFormat(f.bits, f.depth, f.bigEndian, f.trueColour, f.redMax, f.greenMax,
                            f.blueMax, f.redShift, f.greenShift, f.blueShift, f.greyScale);
}

const ColorPalette* ColorModelTraits::palette(ColorModel typ) const {
    static const ColorPalette bgr233 = makeBgr233();
    static const ColorPalette rgb222 = makeRgb222();
    static const ColorPalette rgb111 = makeRgb111();
    switch (effective(typ)) {
        case C24bit:
            return nullptr;
        case C64:
        case C4:
            return &rgb222;
        case C8:
        case C2:
            return &rgb111;
        default:
            return &bgr233;
    }
}

std::string ColorModelTraits::toString(ColorModel typ) const {
    switch (effective(typ)) {
        case C24bit:
            return "24-bit color (4 bpp)";
        case C64:
            return "64 colors (1 bpp)";
        case C8:
            return "8 colors (1 bpp)";
        case C4:
            return "Greyscale (1 bpp)";
        case C2:
            return "Black & White (1 bpp)";
        default:
            return "256 colors (1 bpp)";
    }
}

std::string ColorModelTraits::nameString(ColorModel typ) const {
    static const char* names[] = {"CNIL", "C24bit", "C256", "C64", "C8", "C4", "C2"};
    ColorModel m = typ == CNIL ? value : typ;
    // Unlike effective, CNIL is not turned into C256 here, so an object holding CNIL yields
    // "CNIL"; names is indexed by enum value and must follow the enum's order.
    return m <= C2 ? names[m] : "";
}

bool ColorModelTraits::fromName(const std::string& name, ColorModel& out) {
    static const char* names[] = {"C24bit", "C256", "C64", "C8", "C4", "C2"};
    for (int i = 0; i < 6; i++)
        if (name == names[i]) {
            // This list leaves out CNIL, so position i is enum value i+1: "C64" at position 2
            // gives 3, which is C64.
            out = ColorModel(i + 1);
            return true;
        }
    return false;
}
