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
    MetaKeyState(int64_t listId, int32_t flags, const MetaKeyBase& base);

    void setKeyBase(const MetaKeyBase& base);
    void setKeySym(int32_t sym);
    void setMouseButtons(int32_t buttons);
    void setMetaFlags(int32_t flags);

    bool isMouseClick() const { return mouseClick_; }
    int32_t mouseButtons() const { return mouseButtons_; }
    int32_t metaFlags() const { return metaFlags_; }
    int32_t keySym() const { return keySym_; }
    int64_t metaListId() const { return metaListId_; }

    // Set whenever the key, button or flags change: a description made earlier is out of date.
    bool descriptionStale = true;

private:
    int64_t metaListId_ = 0;
    int32_t metaFlags_ = 0;
    bool mouseClick_ = false;
    int32_t mouseButtons_ = 0;
    int32_t keySym_ = 0;
};

// The catalogue, built once, in its fixed order.
const std::vector<MetaKeyBase>& metaKeyCatalogue();
// Lookups: entries with a key code, mouse entries by button mask, and the other keys by keysym.
// Null when there is none.
const MetaKeyBase* metaKeyByKeyCode(int32_t keyCode);
const MetaKeyBase* metaKeyByMouseMask(int32_t mask);
const MetaKeyBase* metaKeyByKeySym(int32_t keySym);
// The non-mouse entry of that name, or null.
const MetaKeyBase* metaKeyByName(const QString& name);
// The names of all entries, in catalogue order.
const QStringList& metaKeyNames();

// Ctrl+Alt+Del (Delete with left Ctrl and left Alt) and Ctrl+Esc (Escape with left Ctrl).
const MetaKeyState& metaKeyCtrlAltDel();
const MetaKeyState& metaKeyCtrlEsc();
