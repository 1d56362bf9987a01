#pragma once
// The catalogue of named keys and mouse buttons behind the send-key panel, and key combinations
// (a key or mouse button with modifier flags) such as the Ctrl+Alt+Del preset.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

class MetaKeyBase {
public:
    // A mouse button entry.
    MetaKeyBase(int32_t mouseButtons, const QString& name);
    // A key that a key code selects.
    MetaKeyBase(const QString& name, int32_t keySym, int32_t keyEvent);
    // A key without a key code.
    MetaKeyBase(const QString& name, int32_t keySym);

    int32_t keySym = 0;
    int32_t mouseButtons = 0;
    int32_t keyEvent = 0;
    QString name;
    bool isMouse = false;
    bool isKeyEvent = false;
};

class MetaKeyState {
public:
    MetaKeyState(int64_t listId, int32_t metaFlags, const MetaKeyBase& base);

    void setKeyBase(const MetaKeyBase& base);
    void setKeySym(int32_t keySym);
    void setMouseButtons(int32_t buttons);
    void setMetaFlags(int32_t flags);

    bool isMouseClick() const { return gen_mouseClick; }
    int32_t getMouseButtons() const { return gen_mouseButtons; }
    int32_t getMetaFlags() const { return gen_metaFlags; }
    int32_t getKeySym() const { return gen_keySym; }

    bool _regenDesc = true;
    int64_t gen__Id = 0;
    int64_t gen_metaListId = 0;
    QString gen_keyDesc;
    int32_t gen_metaFlags = 0;
    bool gen_mouseClick = false;
    int32_t gen_mouseButtons = 0;
    int32_t gen_keySym = 0;
    QString gen_shortcut;
};

// The catalogue, built once, in its fixed order.
const std::vector<MetaKeyBase>& MetaKeyCatalogue();
// Lookups: entries with a key code, mouse entries by button mask, and the other keys by keysym.
// Null when there is none.
const MetaKeyBase* MetaKeyByKeyCode(int32_t keyCode);
const MetaKeyBase* MetaKeyByMouseMask(int32_t mask);
const MetaKeyBase* MetaKeyByKeySym(int32_t keySym);
// The non-mouse entry of that name, or null.
const MetaKeyBase* MetaKeyByName(const QString& name);
// The names of all entries, in catalogue order.
const QStringList& MetaKeyNames();

// Ctrl+Alt+Del (Delete with left Ctrl and left Alt) and Ctrl+Esc (Escape with left Ctrl).
const MetaKeyState& MetaKeyCtrlAltDel();
const MetaKeyState& MetaKeyCtrlEsc();
