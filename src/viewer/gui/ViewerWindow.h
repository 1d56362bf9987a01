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
    void Connect();
    void ReConnect_Check();
    void ToolBar1_Show();
    void ToolBar1_Hide();
    void MultiView1_Init();
    void MultiView1_HideMaster();
    void FullScreenToWindow();
    void ShowKeyboard();
    void HideKeyboard();
    void LocalInputOnOffStatus();
    void InputModeStatus(bool toast);
    void SetInputMode(int value);
    int InputMode() const;
    void ScaleToFit();
    void SetScale(double Value);

    // ---- menu ----
    void btnMenuClick();
    void ListBox1ItemClick(QListWidgetItem* item);
    // True when the key was consumed.
    bool ListBox1KeyDown(int key);
    // True when this is the release of the key that ran or closed the menu (swallowed).
    bool menuKeyRelease(int key);
    void mnuDisconnectClic();
    void mnuRefreshClic(bool keepalive);
    void mnuScaleFitClic();
    void mnuScaleOriginClic();
    void mnuSwitchMonitorClic();
    void mnuRemoteInputOnOffClic();
    void mnuLocalInputOnOffClic();
    void mnuConnectionInfoClic();
    void mnuChangeColorClic();
    void mnuHelpClic();
    void mnuChatClic();
    void mnuFTPClic();
    // Marks the scale mode in force in the menu.
    void ScaleModeStatus();
    // Enables "Switch Monitor" and "Remote Input" only where the server takes their messages.
    void ServerCommandsStatus();
    bool serverTakes(int clientMessageType) const;
    static QString helpText();
    // Key commands: closes the menu; true when keys may be sent.
    bool SendKeyCheck();
    void mnuSendCtrlAltDelClic();
    void mnuSendCtrlEscClic();
    void mnuSendKeyClic();

    // ---- handlers ----
    void Tmr_scrTimer();
    void Timer_toolbarTimer();
    void T_tb_animTimer();
    void btnWSNormalClick();
    void btnKeyBClick();
    void btnMouseClick();
    void FormVirtualKeyboardShown(bool visible, const QRect& bounds);
    void FormVirtualKeyboardHidden();

    // Pointer handlers over the view; positions in viewport coordinates of ScrollBox1.
    void ScrollBox1MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos);
    void ScrollBox1MouseMove(Qt::KeyboardModifiers shift, QPointF pos);
    void ScrollBox1MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos);
    void ScrollBox1MouseWheel(Qt::KeyboardModifiers shift, int delta);
    // A touch event of the view, points in viewport coordinates of ScrollBox1.
    void FormTouch(const QTouchEvent& e);
    // Every 100 ms while a finger rests: Qt reports nothing for a still finger.
    void Timer_touchTimer();
    // While the pointer rests near an edge of the view, the view pans that way.
    void Timer_edgePanTimer();
    // The pan of one tick for the pointer's place; null outside the edge zones.
    QPointF edgePanStep() const;
    static constexpr int kEdgePanTickMs = 20;
    static constexpr double kEdgePanZone = 24, kEdgePanMaxStep = 24;
    // Qt key events of the window.
    void FormKeyDown(const QKeyEvent& e);
    void FormKeyUp(const QKeyEvent& e);
    void Action_capture_ctrl_alt_f4Execute();
    void Action_capture_s_c_f12Execute();

    // ---- send-key panel and on-screen keyboard text ----
    void cmbKeysChange(int index);
    void cmbKeyHistoryChange(int index);
    void btnSendKeyClick();
    void btnSendKeyMouseUp();
    void Edit1Enter();
    void Timer_memoTimer();
    void Memo1ChangeTracking();
    // Lays the panel's controls out over its current size, scaled from the 435 x 108 design.
    void scaleSendKeyPanel();
    // Toolbar reveal and hide rules for a pointer at (x, y) in client coordinates.
    void toolbarPointerMove(double x, double y, bool panning);

    // ---- view geometry ----
    QPointF viewportPosition() const;
    void setViewportPosition(QPointF p);
    // Moves the viewport by (dx, dy), animated.
    void scrollBy(double dx, double dy);
    void LocalToRemoteMousePos();
    void RemoteToLocalMousePos();
    double toolbarOpacity() const;
    // The input logic behind the view and the keyboard.
    VncInput& vncInput() { return *vncInput_; }
    PointerInput& pointer() { return *pointer_; }
    KeyboardInput& keyboard() { return *keyboard_; }
    SendKeyPanel& sendKeyPanel() { return *sendKeyPanel_; }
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
    void setInputMode(int mode) override { SetInputMode(mode); }
    ViewerWindowMetrics windowMetrics() override;
    void applyInitialSize(int clientWidth, int clientHeight, const std::string& caption) override;
    void showInfo(const std::string& text) override;
    int reConnectCount() override { return ReConnectCount; }
    int reConnectMax() override { return ReConnectMax; }
    void setCloseReq() override;
    void setReConnectReq() override { ReConnect_req = true; }
    bool closeReq() override { return Close_req; }
    bool reConnectReq() override { return ReConnect_req; }
    std::unique_ptr<VncStatusWindow> createStatusWindow() override;
    bool chatWindowExists() override { return chatLink() != nullptr; }
    bool chatWindowActive() override { return chatInUse_; }
    void chatLineAdd(const std::string& msg) override;
    void chatClose() override;
    bool askPassword(const std::string& text, std::string& password) override;
    std::string chatHistoryLine(RfbConnection& rfb, const std::string& msg) override;
    bool ftpWindowActive() override { return ftpInUse_; }
    bool fileTransferRunning() override;
    void setClipboardText(const std::string& text) override;
    void cursorShapeChanged() override;
    void frameDecoded(const std::vector<QRect>& rects, int fbWidth, int fbHeight) override;

    // ---- fields ----
    // The pointer and touch state lives in pointer(), the key state in keyboard() and the
    // send-key panel's in sendKeyPanel().
    int32_t FScaleMode = 1;
    double FScaleBitMap = 0;
    QPointF FBitmapNorm;
    ColorModel FInitColorModel = CNIL;
    bool FStartUp = true;
    Qt::WindowStates FWindowState = Qt::WindowNoState;
    QRect FWindowRect;
    Clock::time_point FToolbarMouseLeaveTime{};
    bool FToolBar1_Hide = false;
    bool FKeyBoardVisible = false;
    bool FRemoteInputEnabled = true;
    bool FLocalInputEnabled = true;
    bool FClosed = false;
    bool FClosed_Free = false;
    bool Close_Question = false;
    std::atomic<bool> Close_req{false};
    bool Close_app = false;
    std::atomic<bool> ReConnect_req{false};
    std::atomic<int> ReConnectCount{0};
    std::atomic<int> ReConnectMax{0};
    std::unique_ptr<ConnectionSettings> connection = std::make_unique<ConnectionSettings>();
    std::unique_ptr<SessionDriver> VncCanvas;
    int FKBOffset = 0;
    TcpSocket sock;
    // How this platform's native key data tells the left and right keys apart.
    NativeKeyScheme keyScheme = CurrentNativeKeyScheme();
    // Read time-out of the session after the version exchange; 0 keeps the driver's own.
    int readTimeoutMs = 0;
    int partnerWaitMs = 0;  // over a repeater, for the partner to come; 0: no bound
    // A server asking for a password that was not given, or turning one down, gets a masked
    // password dialog ("PasswordPrompt") instead of ending the session.
    bool promptForPassword = true;

    // ---- components ----
    QWidget* LayoutVNC = nullptr;
    QScrollArea* ScrollBox1 = nullptr;
    QWidget* Layout1 = nullptr;
    QFrame* ToolBar1 = nullptr;
    QToolButton* btnMenu = nullptr;
    QToolButton* btnMouse = nullptr;
    QToolButton* btnKeyB = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QToolButton* btnWSNormal = nullptr;
    QFrame* MultiView1 = nullptr;
    QListWidget* ListBox1 = nullptr;
    QFrame* Panel_SendKey = nullptr;
    QWidget* ScaledLayout1 = nullptr;
    QCheckBox *cbShift = nullptr, *cbCtrl = nullptr, *cbAltL = nullptr, *cbAltR = nullptr,
              *cbSuper = nullptr;
    QComboBox* cmbKeys = nullptr;
    QComboBox* cmbKeyHistory = nullptr;
    QPushButton* btnSendKey = nullptr;
    Toast* ToastV = nullptr;
    QTimer* Tmr_scr = nullptr;
    QTimer* Timer_toolbar = nullptr;
    QTimer* T_tb_anim = nullptr;
    QTimer* Timer_memo = nullptr;
    QTimer* Timer_touch = nullptr;
    QTimer* Timer_edgePan = nullptr;
    QListWidgetItem* mnuDisconnect = nullptr;
    QListWidgetItem* mnuRefresh = nullptr;
    QListWidgetItem* mnuScaleFit = nullptr;
    QListWidgetItem* mnuScaleOrigin = nullptr;
    QListWidgetItem* mnuSendCtrlAltDel = nullptr;
    QListWidgetItem* mnuSendCtrlEsc = nullptr;
    QListWidgetItem* mnuSendKey = nullptr;
    QListWidgetItem* mnuFTP = nullptr;
    QListWidgetItem* mnuChat = nullptr;
    QListWidgetItem* mnuSwitchMonitor = nullptr;
    QListWidgetItem* mnuRemoteInputOnOff = nullptr;
    QListWidgetItem* mnuLocalInputOnOff = nullptr;
    QListWidgetItem* mnuConnectionInfo = nullptr;
    QListWidgetItem* mnuChangeColor = nullptr;
    QListWidgetItem* mnuHelp = nullptr;
    // Makes the chat window (the program installs it; none: the menu item stays disabled).
    static ChatWindowFactory chatWindowFactory;
    // The chat window while it exists; guarded, as it frees itself when it closes.
    QPointer<QWidget> chatWindow_;
    // Makes the session's file-transfer side (none installed: the menu item stays disabled).
    static FileTransferFactory fileTransferFactory;
    // The file-transfer window while it exists (closed while minimized it is only hidden).
    QPointer<QWidget> fileTransferWindow_;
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
    void focusOutEvent(QFocusEvent* e) override;
    // Tab belongs to the remote desktop, not to focus navigation.
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void FormCreate();
    void FormShow();
    void FormResize();
    // Returns whether the close may go ahead.
    bool FormCloseQuery();
    void FormClose();
    void Layout1Painting(QPainter& p, const QRegion& area);
    // What the updates decoded since the last repaint request changed, in framebuffer pixels.
    // Each decoded update queues one redraw; redraws that come from elsewhere repaint all.
    struct Damage {
        std::mutex lock;
        std::vector<QRect> rects;
        int owed = 0;  // redraws queued for updates whose rectangles are collected here
        QSize fbSize;
    };
    Damage damage_;
    void sizeToolbar();
    void placeScrollBox();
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
    void updateFTPItem();
    // The session's file-transfer side, made on first use when create is set.
    std::shared_ptr<FileTransferLink> fileTransferLink(bool create);
    // The session ends: the window goes first, then the engine.
    void dropFileTransfer();
    bool fileTransferRunningNow();
    RfbConnection* engine() const;
    // Runs a write of a menu command; a failing connection is logged, never thrown at Qt.
    template <class F>
    void guardedWrite(const char* what, F&& f);

    Ui::ViewerWindow* ui;
    Clock& clock_;
    QGraphicsOpacityEffect* toolbarEffect_ = nullptr;
    QPropertyAnimation* scrollAnimX_ = nullptr;
    QPropertyAnimation* scrollAnimY_ = nullptr;
    bool scrollBoxAligned_ = true;
    bool shownOnce_ = false;
    bool tearingDown_ = false;
    std::string sessionError_;

    class InputBridge;
    std::unique_ptr<InputBridge> inputBridge_;
    std::unique_ptr<ProtoInputSink> inputSink_;
    std::unique_ptr<VncInput> vncInput_;
    std::unique_ptr<KeyboardInput> keyboard_;
    std::unique_ptr<PointerInput> pointer_;
    std::unique_ptr<SendKeyPanel> sendKeyPanel_;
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
    // The chat window's in-use flag, read by the session thread.
    std::atomic<bool> chatInUse_{false};
    // The file-transfer window's in-use flag, read by the session thread.
    std::atomic<bool> ftpInUse_{false};
    std::mutex ftMutex_;
    std::shared_ptr<FileTransferLink> ftLink_;
    // The pointer is over the toolbar: it does not hide under it.
    bool pointerOnToolbar_ = false;
    int menuKeyDown_ = 0;                // Qt key the menu consumed, until its release
    bool leftForAnotherWindow_ = false;  // deactivated while a session was shown
    QPointF edgePanPos_{-1, -1};
    Qt::KeyboardModifiers edgePanModifiers_;
};
