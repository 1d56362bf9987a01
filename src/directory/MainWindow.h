#pragma once
// The application's main window and the controller of connect-by-ID. The user side registers,
// shows its number, polls for a session and starts the desktop server; the admin side registers,
// asks for a session with the partner's number and opens a viewer through the repeater.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory/ClockTimer.h"
#include "directory/DirectoryLink.h"
#include "viewer/core/Clock.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QToolButton;
class QFrame;
class Toast;
class ViewerWindow;
class ServerLauncher;
class UserChat;
namespace Ui {
class MainWindow;
}

class MainWindow : public QWidget {
    Q_OBJECT
public:
    // The window uses link for every directory message; it does not own it.
    MainWindow(DirectoryLink* link, bool userVersion, const QString& programDir,
               Clock& clock = Clock::system(), QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- operations ----
    void FormShow();
    void send_init();
    void connect1Click();
    void frmListClear(bool all);
    void ShowMenu(const QString& typ);
    void HideMenuNow(bool shadow_too);
    void img4Click();
    void img3Click();
    void Settings1Click();
    void Reports1Click();
    void service_menu_init();
    void mnUseVncSeviceClick();
    void mnuInstallserviceforadminrightsClick();
    void edtConnIDChangeTracking();
    // Handles the hardware Back key (code 137); true when consumed.
    bool backKey();

    // ---- timers ----
    void Timer_indulTimer();
    void Timer_rcvTimer();
    void Timer_vncTimer();
    void Timer1Timer();
    // Runs the clock timers that are due (tests call it after moving their clock).
    void fireDueTimers() { timers_->fireDue(); }
    // Tests drive the timers themselves.
    void setTimersAutomatic(bool on) { timers_->setAutomatic(on); }
    // Handles one directory answer (what the receive timer does with a payload).
    void dispatch(const std::string& payload);
    // Waits for the registration task to end.
    void joinRegistration();

    // ---- fields (names as the settings and the flows know them) ----
    bool user_version = false;
    bool start_up = true;
    QString ut_prg;
    std::string pr_repeater;
    std::string reg_repeater;
    std::string zarn_repeater;
    std::string reg_rep_key;
    std::string prg_ver = "2.2";
    std::string conn_id;
    QString nyelv = "EN";
    std::string mac_addr;
    std::string os;
    std::string pc_name;
    std::string cauthpubkey;
    std::string cauthprikey;
    QString cauthprif;
    Clock::time_point prg_start;
    Clock::time_point btn_enged{};
    Clock::time_point last_back_time;
    bool autoscaling = true;
    bool csak_sajat_rep = false;
    bool van_service = false;
    bool kell_service = false;
    bool localinputenabled = true;
    bool repeater_ipv6 = false;
    int user_rep_req_szamol = 0;
    int vcolor = 256;
    int vencoding = -1;
    qint64 pid_vnc = 0;
    // Opened when the service says our version is too old.
    QString productPage;
    // The directory operator's own domain (upper case) for the colour rule.
    std::string operatorDomain;
    bool HideMenu = false;
    // Set by background work when the program must end; Timer1 closes the window.
    std::atomic<bool> exitFlag{false};
    // The viewers opened here; closed ones are freed by the next Timer_indul tick.
    std::vector<QPointer<ViewerWindow>> viewers;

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
    // Opens a web page.
    std::function<void(const QString&)> openPage;

    ServerLauncher& launcher() { return *launcher_; }
    // The chat window the admin's chat brings up on the user side.
    UserChat& userChat() { return *userChat_; }
    DirectoryLink* link() const { return link_; }
    Clock& clock() { return clock_; }
    // The text a language gives for the length error (what connect1Click shows).
    QString lengthErrorText() const;
    // Numbers this program may give up with ID_DEL: its own number and those of its sessions.
    bool ownsNumber(const std::string& number) const { return owned_.count(number) != 0; }

    // ---- components ----
    QWidget* Layout_top = nullptr;
    QLabel* img2 = nullptr;
    QLabel* lblProduct = nullptr;
    QToolButton* btnMenu = nullptr;
    QLabel* lblInfo = nullptr;
    QLineEdit* edtConnID = nullptr;
    QToolButton* img4 = nullptr;
    QPushButton* connect1 = nullptr;
    QLabel* img1 = nullptr;
    QToolButton* img3 = nullptr;
    QFrame* MultiView_menu = nullptr;
    QListWidget* ListBox_menu = nullptr;
    QWidget* Rectangle_shadow = nullptr;
    QListWidgetItem* mnuSettings = nullptr;
    QListWidgetItem* mnuReports = nullptr;
    QListWidgetItem* mnuInstallserviceforadminrights = nullptr;
    QListWidgetItem* mnUseVncSevice = nullptr;
    Toast* ToastM = nullptr;
    ClockTimer* Timer_rcv = nullptr;
    ClockTimer* Timer_vnc = nullptr;
    ClockTimer* Timer_indul = nullptr;
    ClockTimer* Timer1 = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void FormClose();
    void applyBranding();
    void openViewer(const std::string& partnerVersion);
    void serverStart();
    void poll();
    void versionTooOld();
    // Sends an ID_DEL for a number we own, and forgets it.
    void releaseNumber(const std::string& number);
    // Waits ms of the clock while the window keeps running its timers and events; false when
    // the window began to close meanwhile (the caller must then stop).
    bool pumpWait(int ms);
    void showInfo(const QString& text);
    // Shortens the text's own copy of the key pair under the lock.
    std::pair<std::string, std::string> keyPair();

    Ui::MainWindow* ui;
    DirectoryLink* link_;
    Clock& clock_;
    ClockTimerSet* timers_;
    std::unique_ptr<ServerLauncher> launcher_;
    std::unique_ptr<UserChat> userChat_;
    std::thread aTask;
    std::atomic<bool> taskRunning_{false};
    std::mutex keyLock_;
    std::set<std::string> owned_;
    // A registration was sent and its answer has not come yet.
    std::atomic<bool> registrationPending_{false};
    // A session request was sent and its answer has not come yet.
    bool requestPending_ = false;
    bool closing_ = false;
    bool shown_ = false;
    bool formattingId_ = false;
};
