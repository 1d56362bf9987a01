#include "rfb/KeysymUnicode.h"

#include <algorithm>

#include "rfb/RfbError.h"

namespace {
const KeysymUnicode::Pair kTable[] = {
#include "rfb/KeysymUnicodeTable.inc"
};

// Printable ASCII and Latin-1 keysyms equal their code points.
bool isLatin1Identity(int32_t code) {
    return (code >= 32 && code <= 126) || (code >= 160 && code <= 255);
}
}  // namespace

KeysymUnicode::KeysymUnicode(int initialCapacity) {
    values_.resize(size_t(std::max(initialCapacity, 0)));
    for (const Pair& p : kTable) addPair(p.keysym, p.ucs);
}

void KeysymUnicode::addPair(int32_t keysym, int32_t ucs) {
    if (size_t(count_) == values_.size()) values_.resize(std::max<size_t>(1, values_.size() * 2));
    values_[size_t(count_)] = Pair{keysym, ucs};
    count_++;
}

int32_t KeysymUnicode::ucsToKeysym(int32_t code) const {
    if (isLatin1Identity(code)) return code;
    // Table order is ascending by keysym, so a character with two keysyms gets the lower one.
    for (int i = 0; i < count_; i++)
        if (values_[size_t(i)].ucs == code) return values_[size_t(i)].keysym;
    return code;
}

int32_t KeysymUnicode::ucsToKeysymX11(int32_t code) const {
    if (isLatin1Identity(code)) return code;
    const bool character = (code >= 0x100 && code < 0xFE00) || (code > 0xFFFF && code <= 0x10FFFF);
    if (!character) return code;
    if (code == 0x20AC) return 0x20AC;  // EuroSign; 0x13A4 is no X11 keysym
    // X11 keysyms the table leaves out.
    switch (code) {
        case 0x0490:
            return 0x06BD;  // Ukrainian_GHE_WITH_UPTURN
        case 0x0491:
            return 0x06AD;  // Ukrainian_ghe_with_upturn
        case 0x2025:
            return 0x0AAF;  // doubbaselinedot
        case 0x2030:
            return 0x0AD5;  // permille
        default:
            break;
    }
    for (int i = 0; i < count_; i++) {
        const Pair& p = values_[size_t(i)];
        // Korean_Won is only a deprecated alias of the won sign in X11.
        if (p.ucs == code && p.keysym != 0x13A4 && p.keysym != 0x0EFF) return p.keysym;
    }
    return 0x01000000 | code;
}

int32_t KeysymUnicode::keysymToUcs(int32_t code) const {
    if (isLatin1Identity(code)) return code;
    if (code >= 0x01000000 && code <= 0x01FFFFFF) return code & 0xFFFFFF;
    for (int i = 0; i < count_; i++)
        if (values_[size_t(i)].keysym == code) return values_[size_t(i)].ucs;
    return code;
}

// Indices outside the used pairs would read or shift past the storage, so they fail like remove.
int32_t KeysymUnicode::getKeysym(int i) const {
    if (i < 0 || i >= count_) throw RfbError("IndexOutOfBoundsException");
    return values_[size_t(i)].keysym;
}

int32_t KeysymUnicode::getUcs(int i) const {
    if (i < 0 || i >= count_) throw RfbError("IndexOutOfBoundsException");
    return values_[size_t(i)].ucs;
}

void KeysymUnicode::remove(int i) {
    if (i < 0 || i >= count_) throw RfbError("IndexOutOfBoundsException");
    std::copy(values_.begin() + i + 1, values_.begin() + count_, values_.begin() + i);
    count_--;
}
