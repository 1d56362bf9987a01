#include "directory/MainWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QListWidget>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <map>

#ifdef _WIN32
#include <QCryptographicHash>

#include "common/ProcessUtils.h"
#endif

#include "common/HostInfo.h"
#include "common/Log.h"
#include "common/ServiceUtils.h"
#include "common/WebDownload.h"
#include "directory/IdFlowRules.h"
#include "directory/IdFlows.h"
#include "directory/ServerLauncher.h"
#include "directory/UserChat.h"
#include "directory/proto/DirectoryProto.h"
#include "rfb/RsaKey.h"
#include "ui/Toast.h"
#include "ui/UiUtils.h"
#include "ui_MainWindow.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/gui/ViewerWindow.h"

namespace {

void logd(const std::string& tag, const std::string& text) {
    LogLine('d', tag, text);
}

// Standard colour names a brand file may use for its text colour.
bool BrandColour(const QString& text, QColor& out) {
    QString t = text.trimmed();
    if (t.isEmpty()) return false;
    if (t.startsWith('$')) {
        bool ok = false;
        uint argb = t.mid(1).toUInt(&ok, 16);
        if (!ok) return false;
        out = QColor::fromRgba(argb);
        return true;
    }
    if (!t.startsWith("cl", Qt::CaseInsensitive)) t = "cl" + t;
    static const std::map<QString, QRgb> names = {
        {"clblack", 0x000000}, {"clmaroon", 0x800000},     {"clgreen", 0x008000},
        {"clolive", 0x808000}, {"clnavy", 0x000080},       {"clpurple", 0x800080},
        {"clteal", 0x008080},  {"clgray", 0x808080},       {"clsilver", 0xC0C0C0},
        {"clred", 0xFF0000},   {"cllime", 0x00FF00},       {"clyellow", 0xFFFF00},
        {"clblue", 0x0000FF},  {"clfuchsia", 0xFF00FF},    {"claqua", 0x00FFFF},
        {"clwhite", 0xFFFFFF}, {"clmoneygreen", 0xC0DCC0}, {"clskyblue", 0xA6CAF0},
        {"clcream", 0xFFFBF0}, {"clmedgray", 0xA0A0A4},
    };
    auto it = names.find(t.toLower());
    if (it == names.end()) return false;
    out = QColor::fromRgb(it->second);
    out.setAlpha(255);
    return true;
}

QString IniText(const QVariant& v) {
    // QSettings reads an unquoted value with commas as a list.
    if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(",");
    return v.toString();
}

}  // namespace

MainWindow::MainWindow(DirectoryLink* link, bool userVersion, const QString& programDir,
                       Clock& clock, QWidget* parent)
    : QWidget(parent),
      user_version(userVersion),
      ui(new Ui::MainWindow),
      link_(link),
      clock_(clock) {
    ui->setupUi(this);
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(300, 352);
    ut_prg = programDir;
    Layout_top = ui->Layout_top;
    img2 = ui->img2;
    lblProduct = ui->lblProduct;
    btnMenu = ui->btnMenu;
    lblInfo = ui->lblInfo;
    edtConnID = ui->edtConnID;
    connect1 = ui->connect1;
    img1 = ui->img1;
    img3 = ui->img3;
    MultiView_menu = ui->MultiView_menu;
    ListBox_menu = ui->ListBox_menu;
    Rectangle_shadow = ui->Rectangle_shadow;

    SetDisplayScale(devicePixelRatioF());
    SetUiFactor(UiFactorFor(height(), DisplayScale()));
    connect1->setFixedHeight(int(RoundHalfAway(connect1->sizeHint().height() * UiFactor())));

    // The green arrows sit inside the number field, on its left.
    img4 = new QToolButton(edtConnID);
    img4->setObjectName("img4");
    img4->setText(QString::fromUtf8("\u21BB"));
    img4->setAutoRaise(true);
    img4->setToolTip("New connection number");
    img4->setGeometry(2, 2, 32, 32);
    img4->hide();

    auto item = [this](const char* name, const char* text) {
        auto* it = new QListWidgetItem(QString::fromUtf8(text), ListBox_menu);
        it->setData(Qt::UserRole, QString::fromUtf8(name));
        it->setSizeHint(QSize(0, 44));
        return it;
    };
    mnuSettings = item("mnuSettings", "Settings");
    mnuReports = item("mnuReports", "Reports");
    mnuInstallserviceforadminrights =
        item("mnuInstallserviceforadminrights", "Install service for admin rights (avoid UAC)");
    mnUseVncSevice = item("mnUseVncSevice", "Use the vnc service instead of the vnc app");
    mnUseVncSevice->setFlags(mnUseVncSevice->flags() | Qt::ItemIsUserCheckable);
    mnUseVncSevice->setCheckState(Qt::Unchecked);

    ToastM = new Toast(this);
    ToastM->setObjectName("ToastM");

    timers_ = new ClockTimerSet(clock_, this);
    Timer_rcv = timers_->add("Timer_rcv", 500);
    Timer_vnc = timers_->add("Timer_vnc", 1000);
    Timer_indul = timers_->add("Timer_indul", 1000);
    Timer1 = timers_->add("Timer1", 500);
    Timer_rcv->onTimer = [this] { Timer_rcvTimer(); };
    Timer_vnc->onTimer = [this] { Timer_vncTimer(); };
    Timer_indul->onTimer = [this] { Timer_indulTimer(); };
    Timer1->onTimer = [this] { Timer1Timer(); };
    Timer1->setEnabled(true);

    launcher_ = std::make_unique<ServerLauncher>(programDir);
    launcher_->setDisplay(qEnvironmentVariable("DISPLAY"));
    userChat_ = std::make_unique<UserChat>(&launcher_->chat(), this);

    infoBox = [](const QString& text) { mb_info(text); };
    endApplication = [] { TerminateApp(); };
    connectViewer = [](ViewerWindow* v) { v->connectSession(); };
    openPage = [](const QString& page) { OpenWithShell(page); };

    productPage = kProductPage;
    operatorDomain = kOwnDomainSuffix;
    prg_start = clock_.now();
    last_back_time = prg_start - std::chrono::seconds(10);
    // Far enough back that the button starts enabled.
    btn_enged = prg_start - std::chrono::seconds(60);

    edtConnID->installEventFilter(this);
    Rectangle_shadow->installEventFilter(this);
    connect(edtConnID, &QLineEdit::textChanged, this, [this] { edtConnIDChangeTracking(); });
    connect(connect1, &QPushButton::clicked, this, [this] { connect1Click(); });
    connect(img3, &QToolButton::clicked, this, [this] { img3Click(); });
    connect(img4, &QToolButton::clicked, this, [this] { img4Click(); });
    connect(btnMenu, &QToolButton::clicked, this, [this] { ShowMenu("main"); });
    connect(ListBox_menu, &QListWidget::itemClicked, this, [this](QListWidgetItem* it) {
        if (it == mnuSettings)
            Settings1Click();
        else if (it == mnuReports)
            Reports1Click();
        else if (it == mnuInstallserviceforadminrights)
            mnuInstallserviceforadminrightsClick();
        else if (it == mnUseVncSevice)
            mnUseVncSeviceClick();
    });

    if (!user_version) {
        // Two items of 50 and a little frame on the admin side.
        for (QListWidgetItem* it :
             {mnuSettings, mnuReports, mnuInstallserviceforadminrights, mnUseVncSevice})
            it->setSizeHint(QSize(0, 50));
        MultiView_menu->setFixedHeight(104);
    }
}

MainWindow::~MainWindow() {
    closing_ = true;
    joinRegistration();
    // The user side's desktop server ends with us.
    launcher_->stop();
    link_->disconnect();
    frmListClear(true);
    delete ui;
}

void MainWindow::joinRegistration() {
    if (aTask.joinable()) aTask.join();
}

void MainWindow::showInfo(const QString& text) {
    if (infoBox) infoBox(text);
}

QString MainWindow::lengthErrorText() const {
    return TextsFor(nyelv).lengthError;
}

// ---------------------------------------------------------------------------------------------
// Showing the window

void MainWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!shown_) FormShow();
}

void MainWindow::FormShow() {
    if (shown_) return;
    shown_ = true;
    CenterForm(this);
    img4->hide();
    const MainTexts t = TextsFor(nyelv);
    auto* grid = static_cast<QVBoxLayout*>(layout());
    if (user_version) {
        lblInfo->setText(t.userText);
        mnuSettings->setHidden(true);
        mnuReports->setHidden(true);
        connect1->hide();
        img4->show();
        edtConnID->setReadOnly(true);
        edtConnID->setCursor(Qt::ArrowCursor);
        edtConnID->setTextMargins(34, 0, 0, 0);
        // No button row; the bottom row as high as the top one.
        grid->setStretch(3, 0);
        grid->setStretch(5, grid->stretch(0));
    } else {
        connect1->setText(t.buttonCaption);
        lblInfo->setText(t.adminText());
        mnuInstallserviceforadminrights->setHidden(true);
        mnUseVncSevice->setHidden(true);
        mac_addr = GetMacAddress();
    }
    img3->setToolTip(t.exitWord);
    // Its cell keeps it at the bottom right, so the right and bottom edges stay.
    img3->setFixedSize(img3->minimumSize() * UiFactor());
    applyBranding();
    setWindowTitle(windowTitle() + "   (v" + QString::fromStdString(prg_ver) + ")");
    if (user_version) service_menu_init();
    Timer_indul->setEnabled(true);
}

void MainWindow::applyBranding() {
    const QDir dir(ut_prg);
    const QString ini = dir.filePath("brand.ini");
    if (QFileInfo::exists(ini)) {
        QSettings s(ini, QSettings::IniFormat);
        // Key names as a Windows ini file takes them: without regard to case.
        std::map<QString, QString> keys;
        for (const QString& group : s.childGroups()) {
            if (group.compare("BRAND", Qt::CaseInsensitive) != 0) continue;
            s.beginGroup(group);
            for (const QString& k : s.childKeys()) keys[k.toLower()] = IniText(s.value(k));
            s.endGroup();
        }
        auto get = [&](const char* k) {
            auto it = keys.find(QString::fromLatin1(k));
            return it == keys.end() ? QString() : it->second;
        };
        if (QString v = get("window_caption"); !v.isEmpty()) setWindowTitle(v);
        if (QString v = get("title"); !v.isEmpty()) {
            lblProduct->setText(v);
            QCoreApplication::setApplicationName(v);
        }
        if (QString v = get(user_version ? "text_user" : "text_admin"); !v.isEmpty())
            lblInfo->setText(v);
        if (QString v = get("button_cation"); !v.isEmpty()) connect1->setText(v);
        if (QString v = get("exit_caption"); !v.isEmpty()) img3->setToolTip(v);
        QColor c;
        if (BrandColour(get("text_color"), c)) {
            for (QLabel* l : {lblProduct, lblInfo}) {
                QPalette p = l->palette();
                p.setColor(QPalette::WindowText, c);
                l->setPalette(p);
            }
        }
    }
    for (const char* f : {"brand.ico", "brand.bmp", "brand.gif", "brand.jpg", "brand.png"}) {
        const QString path = dir.filePath(f);
        if (!QFileInfo::exists(path)) continue;
        QPixmap pm(path);
        if (!pm.isNull()) img2->setPixmap(pm);
        if (QString(f) == "brand.ico") SetWindowIconFromFile(this, path);
    }
    for (const char* f : {"bckgrnd.jpg", "bckgrnd.png"}) {
        const QString path = dir.filePath(f);
        if (!QFileInfo::exists(path)) continue;
        QPixmap pm(path);
        if (!pm.isNull()) img1->setPixmap(pm);
    }
}

// ---------------------------------------------------------------------------------------------
// Registration

std::pair<std::string, std::string> MainWindow::keyPair() {
    std::lock_guard<std::mutex> g(keyLock_);
    return {cauthpubkey, cauthprikey};
}

void MainWindow::send_init() {
    if (!Timer_rcv->isEnabled()) Timer_rcv->setEnabled(true);
    zarn_repeater.clear();
    if (!user_version) {
        std::string m = mac_addr;
        for (char c : std::string("0-:.")) m.erase(std::remove(m.begin(), m.end(), c), m.end());
        if (m.empty()) mac_addr = GetMacAddress();
    }
    registrationPending_ = true;
    // One registration at a time: a stuck one (a slow server choice) is not waited for on the
    // UI thread; what it sends is what a new one would send.
    if (taskRunning_) return;
    joinRegistration();
    const bool user = user_version;
    const std::string os_ = os, pc = pc_name, mac = mac_addr;
    auto task = [this, user, os_, pc, mac] {
        if (!user) {
            auto [pub, pri] = keyPair();
            if (pub.empty() || pri.empty()) {
                try {
                    logd("test", "4");
                    RsaKey rsa;
                    rsa.KeySize = 2048;
                    logd("test", "5");
                    rsa.GenKeys();
                    logd("test", "6");
                    std::string p1, p2;
                    rsa.ExportKeyHex("", true, p1);
                    rsa.ExportKeyHex("", false, p2);
                    p1.erase(std::remove(p1.begin(), p1.end(), ' '), p1.end());
                    p2.erase(std::remove(p2.begin(), p2.end(), ' '), p2.end());
                    std::lock_guard<std::mutex> g(keyLock_);
                    cauthpubkey = p1;
                    cauthprikey = p2;
                    logd("test", "7");
                } catch (...) {
                }
            }
        }
        link_->chooseServerIfNeeded();
        logd("test", "14 pr_host:" + link_->serverHost());
        if (user)
            link_->send(UserConnectReq(os_, pc), true);
        else
            link_->send(AdminConnectReq(mac, os_), true);
    };
    if (registrationInline) {
        task();
    } else {
        taskRunning_ = true;
        aTask = std::thread([this, task] {
            task();
            taskRunning_ = false;
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Number field

void MainWindow::edtConnIDChangeTracking() {
    if (formattingId_ || ViewerWindow::isWine()) return;
    formattingId_ = true;
    const QString f = FormatConnId(edtConnID->text());
    if (f != edtConnID->text()) edtConnID->setText(f);
    edtConnID->setCursorPosition(edtConnID->text().size());
    formattingId_ = false;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == edtConnID && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        const QString t = k->text();
        if (t.size() == 1 && t[0].isPrint() && !(t[0] >= '0' && t[0] <= '9')) return true;
        if (!ViewerWindow::isWine()) edtConnID->setCursorPosition(edtConnID->text().size());
    } else if (watched == edtConnID && e->type() == QEvent::KeyRelease) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (!ViewerWindow::isWine()) edtConnID->setCursorPosition(edtConnID->text().size());
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) &&
            !edtConnID->text().isEmpty() && !user_version) {
            connect1Click();
            return true;
        }
    } else if (watched == Rectangle_shadow && e->type() == QEvent::MouseButtonPress) {
        HideMenuNow(true);
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

// ---------------------------------------------------------------------------------------------
// Connect button

bool MainWindow::pumpWait(int ms) {
    QPointer<MainWindow> self(this);
    const auto end = clock_.now() + std::chrono::milliseconds(ms);
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (!self || closing_) return false;
        const auto now = clock_.now();
        if (now >= end) return true;
        clock_.sleep(std::min<Clock::duration>(std::chrono::milliseconds(25), end - now));
        timers_->fireDue();
        if (!self || closing_) return false;
    }
}

void MainWindow::connect1Click() {
    if (!connect1->isEnabled() || user_version || closing_) return;
    connect1->setFocus();
    HideMenuNow(true);
    const QString number = NumberFromField(edtConnID->text());
    if (number.size() != 9 || !IsConnNumber(number.toStdString())) {
        showInfo(TextsFor(nyelv).lengthError);
        return;
    }
    connect1->setEnabled(false);
    ShowToast(ToastM, "Connecting...", 3500);
    btn_enged = clock_.now();
    if (requestPending_) {
        // An answer to the earlier request must not open a viewer on this number: that
        // connection is dropped, and the next one has a new session key.
        requestPending_ = false;
        link_->disconnect();
    }
    if (zarn_repeater.empty()) link_->forgetServer();
    if (!link_->connected()) {
        send_init();
        for (int i = 0; i < 7 && zarn_repeater.empty(); i++)
            if (!pumpWait(1000)) return;
    }
    repeater_ipv6 = link_->usesIpv6();
    std::string key;
    bool ipv6 = false;
    if (csak_sajat_rep || (!reg_repeater.empty() && link_->testRepeater(reg_repeater, ipv6))) {
        if (!csak_sajat_rep) repeater_ipv6 = ipv6;
        pr_repeater = reg_repeater;
        key = reg_rep_key;
    } else if (!zarn_repeater.empty()) {
        pr_repeater = zarn_repeater;
    }
    if (pr_repeater.empty()) {
        showInfo("Error! The repeater is missing. (network problem?)");
        connect1->setEnabled(true);
        return;
    }
    const std::string pub = keyPair().first;
    if (pub.empty()) {
        // Without our key the partner would serve its desktop unauthenticated.
        showInfo("Error! The client authentication key could not be made.");
        connect1->setEnabled(true);
        return;
    }
    conn_id = number.toStdString();
    requestPending_ = true;
    link_->send(AdminRepeaterSet(conn_id, pr_repeater, mac_addr, os, pub, key, pc_name), true);
}

// ---------------------------------------------------------------------------------------------
// Receive timer and answers

void MainWindow::Timer_rcvTimer() {
    const auto now = clock_.now();
    if (now - prg_start > std::chrono::hours(24)) {
        close();
        return;
    }
    if (now - btn_enged > std::chrono::seconds(8)) connect1->setEnabled(true);
    const std::string payload = link_->receive();
    if (!payload.empty()) dispatch(payload);
}

void MainWindow::dispatch(const std::string& payload) {
    std::string f[7];
    for (int n = 1; n <= 6; n++) f[n] = dirproto::SplitField(payload, ';', n);
    const std::string &f1 = f[1], &f2 = f[2], &f3 = f[3];
    if (f1 == "PELORIN_USER_REPEATER_REQ" && !f2.empty()) {
        // Only while our number waits for a partner: not before registration, not while a
        // server runs (the service may also send it unasked when the admin asks).
        if (!user_version || conn_id.empty() || !pr_repeater.empty() || pid_vnc != 0) return;
        if (!IsRepeaterHost(f2) || !IsKeyHex(f[4])) {
            LogLine('e', "Main", "repeater answer refused: bad repeater or key");
            return;
        }
        pr_repeater = f2;
        cauthpubkey = f[4];
    } else if (f1 == "PELORIN_USER_CONNECT_REQ" && user_version && registrationPending_) {
        if (f2 == "OK") {
            if (!IsConnNumber(f3)) {
                LogLine('e', "Main", "registration answer refused: bad number");
                return;
            }
            registrationPending_ = false;
            conn_id = f3;
            owned_.insert(conn_id);
            edtConnID->setText(QString::fromStdString(f3));
            edtConnIDChangeTracking();
            user_rep_req_szamol = 0;
            Timer_vnc->setEnabled(true);
        } else if (f2 == "NOT_GOOD_VERSION") {
            registrationPending_ = false;
            versionTooOld();
        }
    } else if (f1 == "PELORIN_ADMIN_CONNECT_REQ" && !user_version && registrationPending_) {
        if (f2 == "OK") {
            if (!f3.empty() && !IsRepeaterHost(f3)) {
                LogLine('e', "Main", "registration answer refused: bad repeater");
                return;
            }
            registrationPending_ = false;
            zarn_repeater = f3;
        } else if (f2 == "NOT_GOOD_VERSION") {
            registrationPending_ = false;
            versionTooOld();
        }
    } else if (f1 == "PELORIN_ADMIN_REPEATER_SET" && !user_version && requestPending_) {
        if (f2 == "ID_OK") {
            requestPending_ = false;
            openViewer(f3);
        } else if (f2 == "ID_BAD") {
            requestPending_ = false;
            showInfo("Sorry, this connection ID is invalid.");
            if (edtConnID->isEnabled()) edtConnID->setFocus();
        }
    } else if (f1 == "GET_REPORT" && f2 == "OK") {
        if (reportLoaded) reportLoaded(payload);
    } else if (f1 == "GET_REPORT" && f2 == "NO") {
        showInfo("Report error: " + QString::fromStdString(f3));
    }
}

void MainWindow::versionTooOld() {
    QPointer<MainWindow> self(this);
    QTimer::singleShot(0, this, [this, self] {
        showInfo("Sorry, your version is old. Please download a newer version.");
        if (!self) return;
        if (openPage) openPage(productPage);
        exitFlag = true;
    });
}

void MainWindow::openViewer(const std::string& partnerVersion) {
    if (!cauthprif.isEmpty()) QFile::remove(cauthprif);
    const bool auth = PartnerTakesClientAuth(partnerVersion);
    auto* v = new ViewerWindow(this, clock_);
    viewers.emplace_back(v);
    ShowInTaskbar(v);
    logd("Main", "frmViewer created");
    v->setObjectName(QString());
    logd("Main", "frmViewer name clear");
    try {
        if (repeater_ipv6) {
            logd("Main", "repeater (" + pr_repeater + ") ipv6");
            v->socket.ipv6 = true;
        }
        auto bean = std::make_unique<ConnectionSettings>();
        logd("Main", "conn_bean createdr");
        IdSessionParams p;
        p.repeater = pr_repeater;
        p.number = conn_id;
        p.zarnRepeater = zarn_repeater;
        p.vcolor = vcolor;
        p.vencoding = vencoding;
        p.autoscaling = autoscaling;
        p.localInputEnabled = localinputenabled;
        p.partnerVersion = partnerVersion;
        p.clientKeyHex = auth ? keyPair().second : std::string();
        p.ownDomainSuffix = operatorDomain;
        FillIdConnection(*bean, p);
        v->connection = std::move(bean);
        v->allowReconnects(0);
        v->quitOnClose = false;
        owned_.insert(conn_id);
        logd("Main", "frmviewer connect start");
        connectViewer(v);
        logd("Main", "frmviewer connected");
    } catch (const std::exception& e) {
        showInfo(QString::fromStdString(e.what()));
        viewers.erase(std::remove(viewers.begin(), viewers.end(), QPointer<ViewerWindow>(v)),
                      viewers.end());
        releaseNumber(conn_id);
        delete v;
    }
    link_->disconnect();
}

void MainWindow::releaseNumber(const std::string& number) {
    auto it = owned_.find(number);
    if (number.empty() || it == owned_.end()) return;
    owned_.erase(it);
    link_->send(IdDel(number), true);
}

void MainWindow::frmListClear(bool all) {
    for (int i = static_cast<int>(viewers.size()) - 1; i >= 0; i--) {
        QPointer<ViewerWindow> v = viewers[i];
        if (!v) {
            viewers.erase(viewers.begin() + i);
            continue;
        }
        if (!all && !v->readyToFree) continue;
        try {
            if (v->connection) releaseNumber(v->connection->RepeaterId);
        } catch (...) {
        }
        viewers.erase(viewers.begin() + i);
        // A tick may run inside a wait that pumps events: free the window from the loop.
        if (all)
            delete v.data();
        else
            v->deleteLater();
    }
}

// ---------------------------------------------------------------------------------------------
// Start timer, user side's polling, server start and watchdog

void MainWindow::Timer_indulTimer() {
    if (start_up) {
        start_up = false;
        if (edtConnID->isEnabled()) edtConnID->setFocus();
        send_init();
        return;
    }
    frmListClear(false);
    if (user_version && !conn_id.empty() && pid_vnc != 0) {
        if (!launcher_->running()) {
            LogLine('i', "Main", "desktop server ended");
            close();
        }
    }
}

void MainWindow::Timer_vncTimer() {
    if (conn_id.empty()) return;
    if (pr_repeater.empty()) {
        if (UserPollDue(user_rep_req_szamol)) poll();
        return;
    }
    serverStart();
}

void MainWindow::poll() {
    Timer_vnc->setEnabled(false);
    link_->send(UserRepeaterReq(conn_id), true);
    Timer_vnc->setEnabled(true);
}

void MainWindow::serverStart() {
    Timer_vnc->setEnabled(false);
    launcher_->serviceMode = van_service && kell_service;
    QString error;
    if (!launcher_->start(conn_id, pr_repeater, cauthpubkey, error)) {
        LogLine('e', "Main", "server start failed: " + error.toStdString());
        showInfo(error);
        // Back to waiting for a partner under the same number.
        pr_repeater.clear();
        cauthpubkey.clear();
        pid_vnc = 0;
        Timer_vnc->setEnabled(true);
        return;
    }
    pid_vnc = launcher_->pid();
    Timer_indul->setEnabled(true);
    link_->disconnect();
}

void MainWindow::img4Click() {
    if (img4->isHidden() || closing_) return;
    img4->hide();
    // The old server must not keep serving under a number we give up.
    launcher_->stop();
    pid_vnc = 0;
    if (!conn_id.empty()) {
        releaseNumber(conn_id);
        if (!pumpWait(500)) return;
        conn_id.clear();
        pr_repeater.clear();
        cauthpubkey.clear();
    }
    send_init();
    if (!pumpWait(5000)) return;
    img4->show();
    Timer_indul->setEnabled(false);
}

// ---------------------------------------------------------------------------------------------
// Service items

void MainWindow::service_menu_init() {
#ifdef _WIN32
    const int state = ServiceState(QString(), "ZarnPelorinService");
    van_service = state == 4;
    mnuInstallserviceforadminrights->setHidden(state != 0);
    mnUseVncSevice->setHidden(state == 0);
    Qt::ItemFlags fl = mnUseVncSevice->flags();
    mnUseVncSevice->setFlags(van_service ? fl | Qt::ItemIsEnabled : fl & ~Qt::ItemIsEnabled);
    kell_service = van_service;
    if (kell_service) {
        const QString path = ServiceBinaryPath(QString(), "ZarnPelorinService");
        if (path.isEmpty() || GetFileVersion(path).major == 0) {
            kell_service = false;
            mnuInstallserviceforadminrights->setHidden(false);
            if (mb_kerd("The installed \"Zarnovette Pelorin Service\" is old, please reinstall "
                        "it.\n\nWould you like to start the installation now ?",
                        1) == mrYes)
                mnuInstallserviceforadminrightsClick();
        }
    }
    mnUseVncSevice->setCheckState(kell_service ? Qt::Checked : Qt::Unchecked);
#else
    // The Linux companion is ours and runs as a plain process: no service to offer.
    van_service = kell_service = false;
    mnuInstallserviceforadminrights->setHidden(true);
    mnUseVncSevice->setHidden(true);
#endif
}

void MainWindow::mnUseVncSeviceClick() {
    HideMenuNow(true);
    const bool on = mnUseVncSevice->checkState() != Qt::Checked;
    mnUseVncSevice->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    kell_service = on;
    if (!on) mnuInstallserviceforadminrights->setHidden(false);
}

void MainWindow::mnuInstallserviceforadminrightsClick() {
    HideMenuNow(true);
#ifdef _WIN32
    // Where the installer comes from and how it is checked; without a published digest nothing
    // is run.
    static const QString kInstallerBase = "https://www.zarnovette.com/download/";
    static const QString kInstaller = "ZarnPelorinServiceSetup.exe";
    static const QByteArray kInstallerSha256 = "";
    mb_info("Please press OK and wait some seconds for downloading and installing the service.");
    const QString folder = QDir::tempPath();
    if (!WebDownload(kInstaller, kInstallerBase, folder)) return;
    const QString file = QDir(folder).filePath(kInstaller);
    QFile f(file);
    if (kInstallerSha256.isEmpty() || !f.open(QIODevice::ReadOnly) ||
        QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex() !=
            kInstallerSha256) {
        QFile::remove(file);
        return;
    }
    f.close();
    Timer_indul->setEnabled(false);
    RunAndWait("\"" + file + "\" /VERYSILENT /SUPPRESSMSGBOXES", 0);
    QFile::remove(file);
    service_menu_init();
    mb_info(
        "You should click to the green arrows for a new connection number to use the "
        "service.\nThen write it on the admin side into the Pelorin Admin app.");
#endif
}

// ---------------------------------------------------------------------------------------------
// Menu

void MainWindow::ShowMenu(const QString& typ) {
    if (!MultiView_menu->isHidden()) {
        HideMenuNow(true);
        return;
    }
    const QMargins m = Layout_top->contentsMargins();
    int w = width() - 40 - m.left() - m.right();
    w = std::min(w, typ == "main" ? 280 : 320);
    const int x = width() - w - m.right() - 12;
    const int y = btnMenu->height() + btnMenu->mapTo(this, QPoint(0, 0)).y() +
                  layout()->contentsMargins().top();
    int h = MultiView_menu->maximumHeight() < QWIDGETSIZE_MAX ? MultiView_menu->maximumHeight() : 0;
    if (h == 0)
        for (int i = 0; i < ListBox_menu->count(); i++)
            if (!ListBox_menu->item(i)->isHidden()) h += ListBox_menu->item(i)->sizeHint().height();
    MultiView_menu->setGeometry(x, y, w, std::max(h + 4, 48));
    ListBox_menu->clearSelection();
    Rectangle_shadow->setGeometry(rect());
    ListBox_menu->show();
    Rectangle_shadow->show();
    Rectangle_shadow->raise();
    MultiView_menu->show();
    MultiView_menu->raise();
}

void MainWindow::HideMenuNow(bool shadow_too) {
    HideMenu = false;
    if (shadow_too) Rectangle_shadow->hide();
    if (!MultiView_menu->isHidden()) MultiView_menu->hide();
}

void MainWindow::Settings1Click() {
    HideMenuNow(true);
    if (openSettings) openSettings();
}

void MainWindow::Reports1Click() {
    HideMenuNow(true);
    if (requestReport) requestReport();
}

void MainWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    HideMenuNow(true);
}

// ---------------------------------------------------------------------------------------------
// Ending

void MainWindow::img3Click() {
    close();
}

bool MainWindow::backKey() {
    if (AppShuttingDown()) return false;
    if (!MultiView_menu->isHidden()) {
        HideMenuNow(true);
        return true;
    }
    if (QInputMethod* im = QGuiApplication::inputMethod(); im && im->isVisible()) return false;
    const auto now = clock_.now();
    if (now - last_back_time < std::chrono::seconds(2)) {
        close();
        return true;
    }
    ShowToast(ToastM, "Press once again to exit!", 2000);
    last_back_time = now;
    return true;
}

void MainWindow::keyReleaseEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Back && backKey()) {
        e->accept();
        return;
    }
    QWidget::keyReleaseEvent(e);
}

void MainWindow::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::ActivationChange && isActiveWindow() && onActivate) onActivate();
}

void MainWindow::Timer1Timer() {
    if (exitFlag) close();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    e->accept();
    if (closing_) return;
    closing_ = true;
    FormClose();
}

void MainWindow::FormClose() {
    Timer_vnc->setEnabled(false);
    Timer_rcv->setEnabled(false);
    Timer1->setEnabled(false);
    if (!conn_id.empty()) releaseNumber(conn_id);
    // The viewers go now, while their numbers can still be given up.
    frmListClear(true);
    link_->flush(5000);
    if (endApplication) endApplication();
}
