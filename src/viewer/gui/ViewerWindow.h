#pragma once
// The window that shows one remote desktop: the scaled and scrolled framebuffer, the auto-hiding
// toolbar, the command menu, the watchdog with its keep-alive and reconnect rules, and the
// orderly teardown of the session. Mouse, wheel, touch and keys go to the input classes, which
// turn them into the session's pointer and key events; the send-key panel is their widget face.
#include <QEvent>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rfb/TcpSocket.h"
#include "ui/StatusWindow.h"
#include "viewer/core/Clock.h"
#include "viewer/core/ColorModel.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/core/SessionDriver.h"
#include "viewer/core/SessionHost.h"
#include "viewer/gui/ChatLink.h"
#include "viewer/gui/FileTransferLink.h"
#include "viewer/gui/KeyboardInput.h"
#include "viewer/gui/PointerInput.h"
#include "viewer/gui/SendKeyPanel.h"
#include "viewer/gui/VncInput.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QPushButton;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMessageBox;
class QPainter;
class QPlainTextEdit;
class QTouchEvent;
class QKeyEvent;
class QScrollArea;
class QTimer;
class QToolButton;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class Toast;
namespace Ui {
class ViewerWindow;
}

// The "Connecting..." window of one session, as the session driver sees it.
class ViewerStatusWindow : public VncStatusWindow {
public:
    ViewerStatusWindow();
    ~ViewerStatusWindow() override;
    std::string waitText() override;
    void setWaitText(const std::string& text) override;
    void setCaption(const std::string& caption) override;
    void setStatusText(const std::string& text) override;
    bool hasStatusLabel() override;
    void show() override;
    void animation(bool start) override;
    bool isClosed() override;
    bool isVisible() override;
    void markClosed() override;
    void setShowAborted(bool value) override;
    void showFailed(const std::string& title) override;
    void close() override;

    bool aborted() const;
    StatusWindow* form() const { return form_; }

private:
    QPointer<StatusWindow> form_;
};

class ViewerWindow : public QWidget, public SessionHost {
    Q_OBJECT
public:
    // Watchdog limits.
    static constexpr std::chrono::seconds kSilenceLimit{15};
    static constexpr std::chrono::minutes kServerMsgLimit{15};
    static constexpr int kReconnectWaitMs = 2000;
    static constexpr int kTeardownMs = 3000;
    static constexpr double kMinScale = 0.2, kMaxScale = 5.0;
    static constexpr double kToolbarOpacity = 0.7;
    static constexpr int kMenuItemHeight = 50;

    // The window starts hidden; the session driver shows it at its first redraw.
    explicit ViewerWindow(QWidget* owner = nullptr, Clock& clock = Clock::system());
    ~ViewerWindow() override;

    // Running under Wine: synchronous close question, no on-screen keyboard events, no shadow.
    static void setWine(bool wine);
    static bool isWine();

    // ---- operations ----
    void connectSession();
    void reconnectOrClose();
    void showToolbar();
    void hideToolbar();
    void placeMenuPanel();
    void hideMenu();
    void fullScreenToWindow();
    void showKeyboard();
    void hideKeyboard();
    void updateLocalInputItem();
    void inputModeStatus(bool toast);
    int inputMode() const;
    void scaleToFit();
    void setScale(double value);
    // Reconnect attempts: both the attempts left and the attempts allowed start at attempts.
    void allowReconnects(int attempts);

    // ---- menu ----
    void btnMenuClick();
    void menuItemClick(QListWidgetItem* item);
    // True when the key was consumed.
    bool menuKeyDown(int key);
    // True when this is the release of the key that ran or closed the menu (swallowed).
    bool menuKeyRelease(int key);
    void mnuDisconnectClick();
    void mnuRefreshClick(bool keepalive);
    void mnuScaleFitClick();
    void mnuScaleOriginClick();
    void mnuSwitchMonitorClick();
    void mnuRemoteInputOnOffClick();
    void mnuLocalInputOnOffClick();
    void mnuConnectionInfoClick();
    void mnuChangeColorClick();
    void mnuHelpClick();
    void mnuChatClick();
    void mnuFileTransferClick();
    // Marks the scale mode in force in the menu.
    void updateScaleItems();
    // Enables "Switch Monitor" and "Remote Input" only where the server takes their messages.
    void updateServerCommandItems();
    bool serverTakes(int clientMessageType) const;
    static QString helpText();
    // Key commands: closes the menu; true when keys may be sent.
    bool sendKeyCheck();
    void mnuSendCtrlAltDelClick();
    void mnuSendCtrlEscClick();
    void mnuSendKeyClick();

    // ---- handlers ----
    void watchdogTick();
    void toolbarHideTick();
    void toolbarFadeTick();
    void btnWindowSizeClick();
    void btnKeyboardClick();
    void btnMouseClick();
    void virtualKeyboardShown(bool visible, const QRect& bounds);
    void virtualKeyboardHidden();

    // Pointer handlers over the view; positions in viewport coordinates of scrollArea.
    void viewMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos);
    void viewMouseMove(Qt::KeyboardModifiers shift, QPointF pos);
    void viewMouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos);
    void viewMouseWheel(Qt::KeyboardModifiers shift, int delta);
    // A touch event of the view, points in viewport coordinates of scrollArea.
    void viewTouch(const QTouchEvent& e);
    // Every 100 ms while a finger rests: Qt reports nothing for a still finger.
    void touchTick();
    // While the pointer rests near an edge of the view, the view pans that way.
    void edgePanTick();
    // The pan of one tick for the pointer's place; null outside the edge zones.
    QPointF edgePanStep() const;
    static constexpr int kEdgePanTickMs = 20;
    static constexpr double kEdgePanZone = 24, kEdgePanMaxStep = 24;
    // Qt key events of the window.
    void keyDown(const QKeyEvent& e);
    void keyUp(const QKeyEvent& e);
    void ctrlAltF4Pressed();
    void ctrlShiftF12Pressed();

    // ---- send-key panel and on-screen keyboard text ----
    void cmbKeysChange(int index);
    void cmbKeyHistoryChange(int index);
    void btnSendKeyClick();
    void btnSendKeyMouseUp();
    void keyboardEditEntered();
    void memoFocusTick();
    void memoChanged();
    // Lays the panel's controls out over its current size, scaled from the 435 x 108 design.
    void scaleSendKeyPanel();
    // Toolbar reveal and hide rules for a pointer at (x, y) in client coordinates.
    void toolbarPointerMove(double x, double y, bool panning);

    // ---- view geometry ----
    QPointF viewportPosition() const;
    void setViewportPosition(QPointF p);
    // Moves the viewport by (dx, dy), animated.
    void scrollBy(double dx, double dy);
    void localToRemoteMousePos();
    void remoteToLocalMousePos();
    double toolbarOpacity() const;
    // The input logic behind the view and the keyboard.
    VncInput& vncInput() { return *vncInput_; }
    PointerInput& pointer() { return *pointer_; }
    KeyboardInput& keyboard() { return *keyboard_; }
    SendKeyPanel& sendKeyLogic() { return *sendKeyLogic_; }
    // The view pans itself (Ctrl+Shift mouse pan).
    bool dragScrolling() const { return dragScrolling_; }
    // The session error that ended this viewer, empty when it ended otherwise.
    std::string sessionError() const;
    // Records why the session ended, unless a reason is known already.
    void noteFailure(const std::string& text);
    static constexpr const char* kNoAnswerText =
        "VNC connection failed!\nThe server stopped answering.";
    Clock& clock() { return clock_; }

    // ---- SessionHost ----
    void runSync(const std::function<void()>& fn) override;
    void runQueued(std::function<void()> fn) override;
    bool isViewerVisible() override;
    void showViewer() override;
    void updateView() override;
    void setInputMode(int mode) override;
    ViewerWindowMetrics windowMetrics() override;
    void applyInitialSize(int clientWidth, int clientHeight, const std::string& caption) override;
    void showInfo(const std::string& text) override;
    int reConnectCount() override { return reconnectCount_; }
    int reConnectMax() override { return reconnectMax_; }
    void setCloseReq() override;
    void setReConnectReq() override { reconnectReq_ = true; }
    bool closeReq() override { return closeReq_; }
    bool reConnectReq() override { return reconnectReq_; }
    std::unique_ptr<VncStatusWindow> createStatusWindow() override;
    bool chatWindowExists() override { return chatLink() != nullptr; }
    bool chatWindowActive() override { return chatInUse_; }
    void chatLineAdd(const std::string& msg) override;
    void chatClose() override;
    bool askPassword(const std::string& text, std::string& password) override;
    std::string chatHistoryLine(RfbConnection& rfb, const std::string& msg) override;
    bool ftpWindowActive() override { return fileTransferInUse_; }
    bool fileTransferRunning() override;
    void setClipboardText(const std::string& text) override;
    void cursorShapeChanged() override;
    void frameDecoded(const std::vector<QRect>& rects, int fbWidth, int fbHeight) override;

    // The session driver; null before the first connect.
    SessionDriver* session() const { return session_.get(); }
    // The chat and file-transfer windows while they exist.
    QPointer<QWidget> chatWindow() const { return chatWindow_; }
    QPointer<QWidget> fileTransferWindow() const { return fileTransferWindow_; }

    // ---- state, UI thread only ----
    // The pointer and touch state lives in pointer(), the key state in keyboard() and the
    // send-key panel's in sendKeyLogic().
    int32_t scaleMode = 1;  // 0 free zoom, 1 one framebuffer pixel per device pixel, 2 fit
    double scaleFactor = 0;
    QPointF framebufferSize;  // unscaled, as last taken from the session
    ColorModel initialColorModel = CNIL;
    bool startingUp = true;
    Qt::WindowStates lastWindowState = Qt::WindowNoState;
    QRect savedGeometry;  // the normal window's geometry, saved when it was maximized
    Clock::time_point toolbarLeaveTime{};
    bool toolbarHiding = false;
    bool keyboardVisible = false;
    bool remoteInputEnabled = true;
    bool localInputEnabled = true;
    bool closed = false;
    // Torn down: the owner may delete the window now.
    bool readyToFree = false;
    // A running session ended without the admin closing it (the partner left, or the link
    // dropped).
    bool endedByPeer = false;
    // The "Disconnect ?" question is open or a disconnect is under way.
    bool closeAsked = false;
    // Closing the window ends the program (a viewer started from the command line).
    bool quitOnClose = false;
    int keyboardOffset = 0;
    // How this platform's native key data tells the left and right keys apart.
    NativeKeyScheme keyScheme = currentNativeKeyScheme();
    // Read time-out of the session after the version exchange; 0 keeps the driver's own.
    int readTimeoutMs = 0;
    int partnerWaitMs = 0;  // over a repeater, for the partner to come; 0: no bound
    // A server asking for a password that was not given, or turning one down, gets a masked
    // password dialog ("passwordPrompt") instead of ending the session.
    bool promptForPassword = true;

    // ---- handed to the session ----
    // Filled before connectSession(); the session thread reads it while it runs. Afterwards the
    // UI thread changes only the colour model, which the driver takes over under its own lock
    // (SessionDriver::setColorModel).
    std::unique_ptr<ConnectionSettings> connection = std::make_unique<ConnectionSettings>();
    // Set up before connectSession(); from then on the session thread owns the reads, writes
    // go through the stream's lock.
    TcpSocket socket;

    // ---- components ----
    QWidget* desktopArea = nullptr;
    QScrollArea* scrollArea = nullptr;
    QWidget* desktopView = nullptr;
    QFrame* toolBar = nullptr;
    QToolButton* btnMenu = nullptr;
    QToolButton* btnMouse = nullptr;
    QToolButton* btnKeyboard = nullptr;
    QPlainTextEdit* keyboardMemo = nullptr;
    QLineEdit* keyboardEdit = nullptr;
    QToolButton* btnWindowSize = nullptr;
    QFrame* menuPanel = nullptr;
    QListWidget* menuList = nullptr;
    QFrame* sendKeyPanel = nullptr;
    QWidget* sendKeyContent = nullptr;
    QCheckBox *cbShift = nullptr, *cbCtrl = nullptr, *cbAltL = nullptr, *cbAltR = nullptr,
              *cbSuper = nullptr;
    QComboBox* cmbKeys = nullptr;
    QComboBox* cmbKeyHistory = nullptr;
    QPushButton* btnSendKey = nullptr;
    Toast* toast = nullptr;
    QTimer* watchdogTimer = nullptr;
    QTimer* toolbarHideTimer = nullptr;
    QTimer* toolbarFadeTimer = nullptr;
    QTimer* memoFocusTimer = nullptr;
    QTimer* touchTimer = nullptr;
    QTimer* edgePanTimer = nullptr;
    QListWidgetItem* mnuDisconnect = nullptr;
    QListWidgetItem* mnuRefresh = nullptr;
    QListWidgetItem* mnuScaleFit = nullptr;
    QListWidgetItem* mnuScaleOrigin = nullptr;
    QListWidgetItem* mnuSendCtrlAltDel = nullptr;
    QListWidgetItem* mnuSendCtrlEsc = nullptr;
    QListWidgetItem* mnuSendKey = nullptr;
    QListWidgetItem* mnuFileTransfer = nullptr;
    QListWidgetItem* mnuChat = nullptr;
    QListWidgetItem* mnuSwitchMonitor = nullptr;
    QListWidgetItem* mnuRemoteInputOnOff = nullptr;
    QListWidgetItem* mnuLocalInputOnOff = nullptr;
    QListWidgetItem* mnuConnectionInfo = nullptr;
    QListWidgetItem* mnuChangeColor = nullptr;
    QListWidgetItem* mnuHelp = nullptr;
    // Makes the chat window (the program installs it; none: the menu item stays disabled).
    static ChatWindowFactory chatWindowFactory;
    // Makes the session's file-transfer side (none installed: the menu item stays disabled).
    static FileTransferFactory fileTransferFactory;
    // The asynchronous "Disconnect ?" question while it is open.
    QPointer<QMessageBox> closeQuestionBox;

    // Send-key panel's designed size; it keeps this aspect ratio.
    static constexpr int kSendKeyOriginalWidth = 435, kSendKeyOriginalHeight = 108;
    static constexpr int kRevealStrip = 20;

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void focusOutEvent(QFocusEvent* e) override;
    // Tab belongs to the remote desktop, not to focus navigation.
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void initForm();
    void firstShow();
    void windowResized();
    // Returns whether the close may go ahead.
    bool closeQuery();
    void tearDown();
    void paintDesktop(QPainter& p, const QRegion& area);
    // What the updates decoded since the last repaint request changed, in framebuffer pixels.
    // Each decoded update queues one redraw; redraws that come from elsewhere repaint all.
    struct Damage {
        std::mutex lock;
        std::vector<QRect> rects;
        int owed = 0;  // redraws queued for updates whose rectangles are collected here
        QSize fbSize;
    };
    void sizeToolbar();
    void placeScrollArea();
    void syncLayout();
    int visibleMenuItems() const;
    bool isMaximizedOrFullScreen() const;
    // Pumps UI events until ms of the clock have passed, in steps of 25 ms.
    void waitProcessing(int ms);
    bool olderThan(Clock::time_point stamp, Clock::duration d);
    void createInput();
    void takeSessionPointer();
    void createSendKeyPanel();
    // Mirrors the send-key panel's state into its controls.
    void syncSendKeyPanel();
    // Mouse events of the view; false for ones left to Qt.
    bool viewMouseEvent(QObject* watched, QEvent* e);
    // The window's own one-finger pan of the view in direct mode.
    void panViewByTouch(const QTouchEvent& e);
    bool toolWindowActive();
    // The chat window unless it is gone or has closed itself.
    ChatLink* chatLink() const;
    // Offered only where the server takes chat.
    void updateChatItem();
    // Offered only where the server takes file transfer.
    void updateFileTransferItem();
    // The session's file-transfer side, made on first use when create is set.
    std::shared_ptr<FileTransferLink> fileTransferLink(bool create);
    // The session ends: the window goes first, then the engine.
    void dropFileTransfer();
    bool fileTransferRunningNow();
    RfbConnection* engine() const;
    // Runs a write of a menu command; a failing connection is logged, never thrown at Qt.
    template <class F>
    void guardedWrite(const char* what, F&& f);

    // ---- shared with the session thread ----
    // Made and replaced on the UI thread only. The session thread reaches it through engine()
    // only from the file-transfer reader of the driver it holds.
    std::unique_ptr<SessionDriver> session_;
    // Written by the session thread (through SessionHost) and by the UI thread.
    std::atomic<bool> closeReq_{false};
    std::atomic<bool> reconnectReq_{false};
    // Counted down by the UI thread, read by the session thread.
    std::atomic<int> reconnectCount_{0};
    std::atomic<int> reconnectMax_{0};
    // The chat and file-transfer windows' in-use flags: set on the UI thread, read by the
    // session thread before it asks for updates.
    std::atomic<bool> chatInUse_{false};
    std::atomic<bool> fileTransferInUse_{false};
    // Filled by the session thread after each update, taken by the UI thread's repaint.
    Damage damage_;
    // The file-transfer side: made on the session thread at its first message or on the UI
    // thread by the menu, dropped on the UI thread.
    std::mutex fileTransferLock_;
    std::shared_ptr<FileTransferLink> fileTransferLink_;

    // ---- UI thread only ----
    Ui::ViewerWindow* ui_;
    Clock& clock_;
    // The chat window while it exists; guarded, as it frees itself when it closes.
    QPointer<QWidget> chatWindow_;
    // The file-transfer window while it exists (closed while minimized it is only hidden).
    QPointer<QWidget> fileTransferWindow_;
    QGraphicsOpacityEffect* toolbarEffect_ = nullptr;
    QPropertyAnimation* scrollAnimX_ = nullptr;
    QPropertyAnimation* scrollAnimY_ = nullptr;
    bool scrollAreaAligned_ = true;
    bool shownOnce_ = false;
    bool tearingDown_ = false;
    std::string sessionError_;

    class InputBridge;
    std::unique_ptr<InputBridge> inputBridge_;
    std::unique_ptr<ProtoInputSink> inputSink_;
    std::unique_ptr<VncInput> vncInput_;
    std::unique_ptr<KeyboardInput> keyboard_;
    std::unique_ptr<PointerInput> pointer_;
    std::unique_ptr<SendKeyPanel> sendKeyLogic_;
    // Design rectangles of the panel's controls at 435 x 108, and their design font sizes.
    std::vector<std::pair<QWidget*, QRect>> sendKeyDesign_;
    double sendKeyFontSize_ = 0;
    bool syncingSendKeyPanel_ = false;
    bool dragScrolling_ = false;
    QPointF dragLast_;
    bool dragActive_ = false;
    // Last global position of the panning finger; unset when no pan runs.
    std::optional<QPointF> panLast_;
    // A touch is down on the view: mouse events the platform makes of it are not ours.
    bool touchActive_ = false;
    // The pointer is over the toolbar: it does not hide under it.
    bool pointerOnToolbar_ = false;
    int menuConsumedKey_ = 0;            // Qt key the menu consumed, until its release
    bool leftForAnotherWindow_ = false;  // deactivated while a session was shown
    QPointF edgePanPos_{-1, -1};
    Qt::KeyboardModifiers edgePanModifiers_;
};
