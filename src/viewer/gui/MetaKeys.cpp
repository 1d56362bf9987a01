/*
 * Builds a fixed catalogue of named keys and mouse buttons that a meta key can send, with lookups
 * by key code, mouse mask, keysym and name. It also keeps the state of one configured meta key.
 * The catalogue is built on first use and indexed by the kind of each entry. MetaKeyState records
 * whether it sends a click or a keysym, plus its modifier flags, and marks its description stale
 * when any of these change. Two prebuilt states give Ctrl+Alt+Del and Ctrl+Esc.
 */
#include "viewer/gui/MetaKeys.h"

#include <map>

MetaKeyBase::MetaKeyBase(int32_t mouseButtons_, const QString& name_)
    : mouseButtons(mouseButtons_), name(name_), isMouse(true) {}

MetaKeyBase::MetaKeyBase(const QString& name_, int32_t keySym_, int32_t keyEvent_)
    : keySym(keySym_), keyEvent(keyEvent_), name(name_), isKeyEvent(true) {}

MetaKeyBase::MetaKeyBase(const QString& name_, int32_t keySym_) : keySym(keySym_), name(name_) {}

// Takes the flags, then the entry's mouse buttons or keysym; a keyed entry's keyEvent code is not
// kept here.
MetaKeyState::MetaKeyState(int64_t listId, int32_t flags, const MetaKeyBase& base)
    : metaListId_(listId) {
    setMetaFlags(flags);
    setKeyBase(base);
}

void MetaKeyState::setKeyBase(const MetaKeyBase& base) {
    if (base.isMouse)
        setMouseButtons(base.mouseButtons);
    else
        setKeySym(base.keySym);
}

void MetaKeyState::setKeySym(int32_t sym) {
    // Switching from a mouse click to a key marks the description stale even when the keysym is
    // unchanged, since the same value now means a different action.
    if (mouseClick_ || keySym_ != sym) descriptionStale = true;
    mouseClick_ = false;
    keySym_ = sym;
}

void MetaKeyState::setMouseButtons(int32_t buttons) {
    // Mirrors setKeySym: switching from a key to a click marks the description stale even with
    // equal buttons.
    if (!mouseClick_ || mouseButtons_ != buttons) descriptionStale = true;
    mouseClick_ = true;
    mouseButtons_ = buttons;
}

void MetaKeyState::setMetaFlags(int32_t flags) {
    if (metaFlags_ != flags) descriptionStale = true;
    metaFlags_ = flags;
}

namespace {

// Entries keep their insertion order and each index maps a value to a position in keys; keys is
// not changed after construction, so pointers into it stay valid.
struct Catalogue {
    std::vector<MetaKeyBase> keys;
    std::map<int32_t, size_t> byKeyCode, byMouse, byKeySym;
    QStringList names;

    Catalogue() {
        auto key = [&](const QString& n, int32_t sym) { keys.emplace_back(n, sym); };
        auto coded = [&](const QString& n, int32_t sym, int32_t code) {
            keys.emplace_back(n, sym, code);
        };
        auto mouse = [&](const QString& n, int32_t mask) { keys.emplace_back(mask, n); };

        key("Hangul", 0xFF31);
        key("Hangul_Start", 0xFF32);
        key("Hangul_End", 0xFF33);
        key("Hangul_Hanja", 0xFF34);
        key("Kana_Shift", 0xFF2E);
        key("Alt_Left", 0xFFE9);
        key("Alt_Right", 0xFFEA);
        mouse("Mouse Left", 1);
        mouse("Mouse Middle", 2);
        mouse("Mouse Right", 4);
        mouse("Mouse Scroll Down", 16);
        mouse("Mouse Scroll Up", 8);
        coded("Home", 0xFF50, 36);
        coded("Arrow_Left", 0xFF51, 37);
        coded("Arrow_Up", 0xFF52, 38);
        coded("Arrow_Right", 0xFF53, 39);
        coded("Arrow_Down", 0xFF54, 40);
        coded("Page_Up", 0xFF55, 33);
        coded("Page_Down", 0xFF56, 34);
        coded("End", 0xFF57, 35);
        coded("Insert", 0xFF63, 45);
        coded("Delete", 0xFFFF, 46);
        coded("Num_Lock", 0xFF7F, 144);
        coded("Break", 0xFF6B, 19);
        coded("Scroll_Lock", 0xFF14, 145);
        coded("Print_Scrn", 0xFF15, 44);
        coded("Escape", 0xFF1B, 27);
        coded("Enter", 0xFF0D, 13);
        coded("Tab", 0xFF09, 9);
        coded("BackSpace", 0xFF08, 8);
        coded("Caps_Lock", 0xFFE5, 20);
        coded("Space", 0x20, 32);
        coded("/", 0xFFAF, 191);
        coded("*", 0xFFAA, 106);
        coded("-", 0xFFAD, 189);
        coded("+", 0xFFAB, 107);
        coded("=", 0x3D, 187);
        coded("[", 0x5B, 219);
        coded("]", 0x5D, 221);
        coded("\\", 0x5C, 220);
        coded(";", 0x3B, 186);
        coded("'", 0x27, 222);
        coded(",", 0x2C, 188);
        coded(".", 0x2E, 190);
        coded("`", 0x60, 192);
        key("@", 0x40);
        // Letters are named in upper case but send the lower-case keysym: i = 2 gives "C", 0x63,
        // code 67.
        for (int i = 0; i < 26; ++i) coded(QString(QChar('A' + i)), 0x61 + i, 65 + i);
        for (int i = 0; i < 10; ++i) coded(QString(QChar('0' + i)), 0x30 + i, 48 + i);
        // F1 gets 0xFFBE and code 112; F12 gets 0xFFC9 and code 123.
        for (int i = 0; i < 12; ++i) coded("F" + QString::number(i + 1), 0xFFBE + i, 112 + i);

        // Each entry goes into exactly one index, so a coded entry is only in byKeyCode and
        // metaKeyByKeySym finds just the plain-keysym entries: the Hangul and Kana keys, both Alt
        // keys and "@". On a duplicate value, map::emplace keeps the first entry.
        for (size_t i = 0; i < keys.size(); ++i) {
            const MetaKeyBase& k = keys[i];
            if (k.isKeyEvent)
                byKeyCode.emplace(k.keyEvent, i);
            else if (k.isMouse)
                byMouse.emplace(k.mouseButtons, i);
            else
                byKeySym.emplace(k.keySym, i);
            // names covers every entry, mouse ones included, in catalogue order.
            names << k.name;
        }
    }

    const MetaKeyBase* find(const std::map<int32_t, size_t>& m, int32_t v) const {
        auto it = m.find(v);
        return it == m.end() ? nullptr : &keys[it->second];
    }
};

// The function-local static is built once, on the first call of any lookup.
const Catalogue& catalogue() {
    static const Catalogue c;
    return c;
}

}  // namespace

const std::vector<MetaKeyBase>& metaKeyCatalogue() {
    return catalogue().keys;
}

const MetaKeyBase* metaKeyByKeyCode(int32_t keyCode) {
    return catalogue().find(catalogue().byKeyCode, keyCode);
}

const MetaKeyBase* metaKeyByMouseMask(int32_t mask) {
    return catalogue().find(catalogue().byMouse, mask);
}

const MetaKeyBase* metaKeyByKeySym(int32_t keySym) {
    return catalogue().find(catalogue().byKeySym, keySym);
}

// A linear search that skips mouse entries, so a name such as "Mouse Left" gives nullptr.
const MetaKeyBase* metaKeyByName(const QString& name) {
    for (const MetaKeyBase& k : catalogue().keys)
        if (!k.isMouse && k.name == name) return &k;
    return nullptr;
}

const QStringList& metaKeyNames() {
    return catalogue().names;
}

const MetaKeyState& metaKeyCtrlAltDel() {
    // Flags 4|16 are Ctrl and Alt (20) in the metaStateFor numbering; code 46 is the Delete entry,
    // so the lookup finds it and the dereference has a target.
    static const MetaKeyState bean(0, 4 | 16, *metaKeyByKeyCode(46));
    return bean;
}

const MetaKeyState& metaKeyCtrlEsc() {
    // Ctrl alone (4) with the Escape entry, key code 27.
    static const MetaKeyState bean(0, 4, *metaKeyByKeyCode(27));
    return bean;
}
