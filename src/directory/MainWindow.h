#pragma once
// The application's main window and the controller of connect-by-ID. The user side registers,
// shows its number, polls for a session and starts the desktop server (MainWindowUserSide.cpp);
// the admin side registers, asks for a session with the partner's number and opens a viewer
// through the repeater (MainWindowConnect.cpp).
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "directory/ClockTimer.h"
#include "directory/DirectoryLink.h"
#include "directory/PartnerRequests.h"
#include "directory/ServeCheck.h"
#include "directory/SessionList.h"
#include "viewer/core/Clock.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;
class QFrame;
class QMessageBox;
class Toast;
class MainMenu;
class ViewerWindow;
class ServerLauncher;
class UserChat;
struct Branding;
namespace Ui {
class MainWindow;
}

class MainWindow : public QWidget {
    Q_OBJECT
public:
    // The window uses link for every directory message; it does not own it.
    MainWindow(DirectoryLink* link, bool userSide, const QString& programDir,
               Clock& clock = Clock::system(), QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- what the user does ----
    // The admin's connect button: checks the number, registers when needed, chooses the
    // repeater and asks the service for the session.
    void connectToPartner();
    // The user side's green arrows: gives up the number (ending its server) and registers anew.
    void requestNewNumber();
    // The user side's answer to a request for a session; no answer in 30 s is a denial.
    void answerConsent(bool allow);
    // User side: the password for the next session (a fresh one-time one when those are used).
    void renewSessionPassword();
    // The user side's "End session": stops the running session at once.
    void endSession();
    // The question shown while a request waits for the user's answer; null otherwise.
    QMessageBox* consentBox() const;
    // Shows the window's texts in lang (EN, DE, ES, FR, IT, HU; others English), branding first.
    void setLanguage(const QString& lang);
    // Handles the hardware Back key (code 137); true when consumed.
    bool backKey();

    // Registers with the directory service (the admin side makes its key pair first).
    void sendRegistration();
    // Runs the clock timers that are due (tests call it after moving their clock).
    void fireDueTimers() { timers_->fireDue(); }
    // Tests drive the timers themselves.
    void setTimersAutomatic(bool on) { timers_->setAutomatic(on); }
    // Handles one directory answer (what the receive timer does with a payload).
    void dispatch(const std::string& payload);
    // Waits for the registration task to end.
    void joinRegistration();

    // ---- state (the settings fill it at start; the settings window changes it) ----
    bool userSide = false;
    QString programDir;
    // The number we hold: the user side's own, or the partner's the admin asked for.
    std::string connectionNumber;
    // The repeater of the session being made; the user side learns it from the service.
    std::string sessionRepeater;
    // What the service granted the session for the repeater; empty when it grants none.
    std::string sessionPairingToken;
    // The repeater the service offers this admin.
    std::string serviceRepeater;
    // The admin's own repeater and its key (Repeater and RepeaterKey settings).
    std::string ownRepeater;
    std::string ownRepeaterKey;
    bool ownRepeaterOnly = false;
    QString language = "EN";
    std::string macAddress;
    std::string osVersion;
    std::string computerName;
    // Hexadecimal DER: the admin's own key pair; on the user side the admin's public key.
    std::string clientAuthPublicKey;
    std::string clientAuthPrivateKey;
    // The private key file beside the program, removed before a viewer opens.
    QString privateKeyFile;
    // When the connect button was last pressed; it comes back 8 s later.
    Clock::time_point connectPressedAt{};
    bool autoScaling = true;
    bool localInputEnabled = true;
    bool repeaterIpv6 = false;
    int colorSetting = 256;
    int encodingSetting = -1;
    int qualitySetting = -1;  // JPEG quality 0 to 9; -1: the viewer's choice
    // The desktop server we started; 0 when none runs.
    qint64 serverPid = 0;
    // User side: the session password the admin must give: a lasting one, or with
    // oneTimePassword a new one for each session shown beside the number; neither: none.
    std::string lastingSessionPassword;
    bool oneTimePassword = false;
    // User side: who asks for the session being made, as the service saw them.
    std::string partnerName;
    std::string partnerAddress;
    // Opened when the service says our version is too old.
    QString productPage;
    // The directory operator's own domain (upper case) for the colour rule.
    std::string operatorDomain;
    // Set by background work when the program must end; the exit timer closes the window.
    std::atomic<bool> exitRequested{false};

    // ---- hooks (the program's defaults; tests replace them) ----
    // Information box.
    std::function<void(const QString&)> infoBox;
    // Ends the application once the window has closed.
    std::function<void()> endApplication;
    // Starts the session of a freshly filled viewer.
    std::function<void(ViewerWindow*)> connectViewer;
    // Opens the settings window modally.
    std::function<void()> openSettings;
    // Asks for a report.
    std::function<void()> requestReport;
    // Runs registration on the calling thread instead of a worker (tests on a manual clock,
    // whose waits take no real time).
    bool registrationInline = false;
    // A report arrived ("GET_REPORT" "OK"); the whole payload.
    std::function<void(const std::string& payload)> reportLoaded;
    // The window became active: bring an open settings or reports window to the front.
    std::function<void()> onActivate;
    // A session ended from the partner's side: tells the admin so and offers to ask for it
    // again; true for "Reconnect".
    std::function<bool(const QString& text, const QString& reconnectCaption)> offerReconnect;
    // The admin closes the window while sessions are open: true to close them and go on.
    std::function<bool(const QString& question)> confirmClose;
    // Opens a web page.
    std::function<void(const QString&)> openPage;
    // The user side's check that it can serve its desktop with this companion, run before it
    // asks for a number; a failed one is shown in the window instead. Unset: no check.
    std::function<std::vector<ServeCheck>(const QString& companion)> serveCheck;

    ServerLauncher& launcher() { return *launcher_; }
    // The chat window the admin's chat brings up on the user side.
    UserChat& userChat() { return *userChat_; }
    MainMenu& menu() { return *menu_; }
    // The numbers we hold and the viewers opened on them.
    SessionList& sessions() { return sessions_; }
    DirectoryLink* link() const { return link_; }
    Clock& clock() { return clock_; }

    // ---- components ----
    QWidget* topRow = nullptr;
    QLabel* logoLabel = nullptr;
    QLabel* productLabel = nullptr;
    QToolButton* menuButton = nullptr;
    QLabel* infoLabel = nullptr;
    QLineEdit* numberEdit = nullptr;
    QToolButton* newNumberButton = nullptr;
    QPushButton* connectButton = nullptr;
    // User side: shown while a session runs.
    QPushButton* endSessionButton = nullptr;
    // User side: the one-time session password, below the number.
    QLabel* passwordLabel = nullptr;
    QLabel* backgroundLabel = nullptr;
    QToolButton* exitButton = nullptr;
    QFrame* menuFrame = nullptr;
    QListWidget* menuList = nullptr;
    QWidget* menuShade = nullptr;
    Toast* toast = nullptr;
    ClockTimer* receiveTimer = nullptr;
    ClockTimer* pollTimer = nullptr;
    ClockTimer* watchTimer = nullptr;
    ClockTimer* exitTimer = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // Timers: every 500 ms one answer of the service; every second the user side's poll or
    // server start; every second the first start, then freeing closed viewers and watching
    // the server; every 500 ms whether background work asked to end.
    void onReceiveTimer();
    void onPollTimer();
    void onWatchTimer();
    // Shows the failed checks in place of a number; true when none failed.
    bool showServeProblems(const std::vector<ServeCheck>& checks);
    void onExitTimer();
    // Admin side: viewers whose session has not ended yet.
    int openSessions() const;
    // User side: the served session is over; back to waiting under the same number.
    void serverEnded();
    // Admin side: offers the sessions that ended from the partner's side again.
    void offerEndedSessions(const std::vector<std::string>& numbers);

    void onFirstShow();
    void onClosing();
    void applyBranding();
    void applyTexts();
    void applyBrandTexts(const Branding& b);
    void fitProductTitle();
    // The product title's designed size; smaller only where the name would not fit.
    static constexpr int kProductTitlePoints = 20;
    void formatNumberField();
    // The number field's own rules (select on focus, paste replaces, Enter); true when e is
    // consumed.
    bool numberFieldEvent(QEvent* e);
    void pasteNumber(const QString& text);
    void openViewer(const std::string& partnerVersion, const std::string& pairingToken);
    void pollForPartner();
    void startServer();
    void askConsent();
    // User side: the window's text for the state of the session.
    void showSessionState();
    void versionTooOld();
    // The service items of the user side's menu (Windows): what is installed, what is used.
    void updateServiceItems();
    void toggleUseService();
    void installService();
    // Waits ms of the clock while the window keeps running its timers and events; false when
    // the window began to close meanwhile (the caller must then stop).
    bool pumpWait(int ms);
    void showInfo(const QString& text);
    // A copy of the key pair, taken under the lock.
    std::pair<std::string, std::string> keyPair();

    Ui::MainWindow* ui_;
    DirectoryLink* link_;
    Clock& clock_;
    ClockTimerSet* timers_;
    MainMenu* menu_ = nullptr;
    SessionList sessions_;
    std::unique_ptr<ServerLauncher> launcher_;
    std::unique_ptr<UserChat> userChat_;
    std::thread registrationThread_;
    std::atomic<bool> registrationRunning_{false};
    std::mutex keyMutex_;
    Clock::time_point startedAt_;
    Clock::time_point lastBackPress_;
    // The first tick of the watch timer registers.
    bool starting_ = true;
    // Ticks of the user side's poll schedule since the number came.
    int pollTicks_ = 0;
    // Windows: the background service runs, and the user wants it to serve the desktop.
    bool serviceRunning_ = false;
    bool useService_ = false;
    // A registration was sent and its answer has not come yet.
    std::atomic<bool> registrationPending_{false};
    // A session request was sent and its answer has not come yet.
    bool requestPending_ = false;
    bool closing_ = false;
    // The close asks first when sessions are open; not when the program must end.
    bool askBeforeClose_ = true;
    // The user side's instruction, shown again when a new session starts.
    QString waitingText_;
    // Which of the service's answers ask for a session to be served.
    PartnerRequests partnerRequests_;
    // The user side's answer to the request in sessionRepeater.
    enum class ConsentState { None, Asking, Allowed, Denied };
    ConsentState consent_ = ConsentState::None;
    Clock::time_point consentDeadline_{};
    QPointer<QMessageBox> consentBox_;
    bool shown_ = false;
    bool formattingNumber_ = false;
    // Enter went down in the number field (its release there connects).
    bool enterPressed_ = false;
};
