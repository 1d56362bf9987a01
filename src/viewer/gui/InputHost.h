#pragma once
// What the keyboard, pointer and send-key logic need of the viewer window. The window implements
// these over its widgets; tests stand in with plain fields.
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

// Shared by all input handlers.
class ViewerInputHost {
public:
    virtual ~ViewerInputHost() = default;
    // The "Disconnect ?" question is open or a disconnect is under way.
    virtual bool closeQuestion() = 0;
    // The chat or file-transfer window exists and is active.
    virtual bool toolWindowActive() = 0;
    virtual bool fileTransferRunning() = 0;
    virtual bool localInputEnabled() = 0;
    virtual bool menuVisible() = 0;
    // Hides the menu panel and restarts the toolbar countdown.
    virtual void hideMenu() = 0;
};

class PointerHost : public virtual ViewerInputHost {
public:
    // The session driver has drawn its first image.
    virtual bool imageReceived() = 0;

    // The framebuffer view: viewport position of the scroll box, its size, the window's client
    // size, the unscaled framebuffer size and the zoom.
    virtual QPointF viewportPosition() = 0;
    virtual QSizeF viewSize() = 0;
    virtual QSizeF clientSize() = 0;
    virtual QSizeF bitmapNorm() = 0;
    virtual double scale() = 0;
    virtual int scaleMode() = 0;
    virtual void setScale(double value) = 0;
    virtual void setScaleMode(int mode) = 0;
    // Moves the viewport by (dx, dy), animated.
    virtual void scrollBy(double dx, double dy) = 0;
    // The scroll box's own drag and touch scrolling.
    virtual void setDragScrolling(bool on) = 0;

    // The toolbar's reveal and hide rules for a pointer move; panning is a running one-finger pan.
    virtual void toolbarPointerMove(double x, double y, bool panning) = 0;
    // The toolbar's rectangle while it is visible.
    virtual std::optional<QRectF> visibleToolbarRect() = 0;
    // The top of the send-key panel while it is visible.
    virtual std::optional<double> visibleSendKeyPanelTop() = 0;
    virtual void showToast(const QString& text, int ms) = 0;
};

class KeyboardHost : public virtual ViewerInputHost {
public:
    // Running under Wine.
    virtual bool isWine() = 0;
    // Opens or closes the menu panel.
    virtual void toggleMenu() = 0;
    // The hidden text-entry memo of the on-screen keyboard.
    virtual bool memoVisible() = 0;
    virtual void clearMemo() = 0;
    // The on-screen keyboard is shown.
    virtual bool onScreenKeyboardVisible() = 0;
    virtual QString clipboardText() = 0;
    virtual bool sendKeyPanelVisible() = 0;
    virtual void setSendKeyPanelVisible(bool visible) = 0;
};
