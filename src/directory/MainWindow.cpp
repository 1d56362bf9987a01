/*
 * Runs the connection window for either side. It sets up the widgets and the menu, then registers
 * with the directory service on a worker thread. It reads the service's answers on a clock-driven
 * timer and acts on them. A second timer does the first registration and frees ended viewers.
 * Closing stops the timers, gives up the held number and flushes the link before the application
 * ends. Timers run on the injected Clock through ClockTimerSet, so pumpWait() can drive them too.
 * Dialogs and shell calls go through std::function members that the constructor sets to defaults
 * and that can be replaced.
 */
#include "directory/MainWindow.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/HostInfo.h"
#include "common/Log.h"
#include "directory/Branding.h"
#include "directory/IdFlowRules.h"
#include "directory/MainMenu.h"
#include "directory/ServerLauncher.h"
#include "directory/UserChat.h"
#include "directory/proto/DirectoryProto.h"
#include "rfb/RepeaterBlock.h"
#include "rfb/RsaKey.h"
#include "ui/Toast.h"
#include "ui/UiUtils.h"
#include "ui_MainWindow.h"
#include "viewer/gui/ViewerWindow.h"

namespace {
// Writes a line at the 'd' level of logLine.
void logd(const std::string& tag, const std::string& text) {
    logLine('d', tag, text);
}
}  // namespace

MainWindow::MainWindow(DirectoryLink* link, bool userSide, const QString& programDir, Clock& clock,
                       QWidget* parent)
    : QWidget(parent),
      userSide(userSide),
      programDir(programDir),
      ui_(new Ui::MainWindow),
      link_(link),
      clock_(clock),
      sessions_(link) {
    ui_->setupUi(this);
    showTextsPlain(this);
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    // The window has a fixed size of 300 by 352, and uiFactorFor() derives the scale factor for
    // the widgets from that height.
    setFixedSize(300, 352);
    topRow = ui_->topRow;
    logoLabel = ui_->logoLabel;
    productLabel = ui_->productLabel;
    menuButton = ui_->menuButton;
    infoLabel = ui_->infoLabel;
    numberEdit = ui_->numberEdit;
    connectButton = ui_->connectButton;
    backgroundLabel = ui_->backgroundLabel;
    exitButton = ui_->exitButton;
    menuFrame = ui_->menuFrame;
    menuList = ui_->menuList;
    menuShade = ui_->menuShade;

    setDisplayScale(devicePixelRatioF());
    setUiFactor(uiFactorFor(height(), displayScale()));
    // The connect button's natural height is scaled by the UI factor and rounded half away from
    // zero.
    connectButton->setFixedHeight(
        int(roundHalfAway(connectButton->sizeHint().height() * uiFactor())));

    // The green arrows sit inside the number field, on its left.
    newNumberButton = new QToolButton(numberEdit);
    newNumberButton->setObjectName("newNumberButton");
    newNumberButton->setText(QString::fromUtf8("\u21BB"));
    newNumberButton->setAutoRaise(true);
    newNumberButton->setToolTip("New connection number");
    newNumberButton->setGeometry(2, 2, 32, 32);
    newNumberButton->hide();

    menu_ = new MainMenu(this, topRow, menuButton, menuFrame, menuList, menuShade, userSide);
    connect(menu_, &MainMenu::settingsChosen, this, [this] {
        if (openSettings) openSettings();
    });
    connect(menu_, &MainMenu::reportsChosen, this, [this] {
        if (requestReport) requestReport();
    });
    connect(menu_, &MainMenu::installServiceChosen, this, [this] { installService(); });
    connect(menu_, &MainMenu::useServiceChosen, this, [this] { toggleUseService(); });

    toast = new Toast(this);
    toast->setObjectName("toast");

    // Every timer here runs on clock_ and not on a Qt timer. Only the exit timer starts enabled.
    // The receive timer starts with the first registration, the watch timer after the first show,
    // and the poll timer once a number arrives.
    timers_ = new ClockTimerSet(clock_, this);
    receiveTimer = timers_->add("receiveTimer", 500);
    pollTimer = timers_->add("pollTimer", 1000);
    watchTimer = timers_->add("watchTimer", 1000);
    exitTimer = timers_->add("exitTimer", 500);
    receiveTimer->onTimer = [this] { onReceiveTimer(); };
    pollTimer->onTimer = [this] { onPollTimer(); };
    watchTimer->onTimer = [this] { onWatchTimer(); };
    exitTimer->onTimer = [this] { onExitTimer(); };
    exitTimer->setEnabled(true);

    launcher_ = std::make_unique<ServerLauncher>(programDir);
    launcher_->setDisplay(qEnvironmentVariable("DISPLAY"));
    userChat_ = std::make_unique<UserChat>(&launcher_->chat(), this);

    infoBox = [](const QString& text) { showInfoBox(text); };
    endApplication = [] { terminateApp(); };
    connectViewer = [](ViewerWindow* v) { v->connectSession(); };
    openPage = [](const QString& page) { openWithShell(page); };
    // Returns true only when the reconnect button was clicked. Close, or dismissing the box, gives
    // false.
    offerReconnect = [this](const QString& text, const QString& reconnectCaption) {
        QMessageBox box(QMessageBox::Information, windowTitle(), text, QMessageBox::Close, this);
        box.setObjectName("partnerEnded");
        box.setTextFormat(Qt::PlainText);
        QPushButton* again = box.addButton(reconnectCaption, QMessageBox::AcceptRole);
        box.setDefaultButton(again);
        box.exec();
        return box.clickedButton() == again;
    };
    confirmClose = [](const QString& question) { return askYesNo(question, 2) == mrYes; };

    productPage = kProductPage;
    operatorDomain = kOwnDomainSuffix;
    startedAt_ = clock_.now();
    // This starts 10 s back, beyond the 2 s window in backKey(), so the first Back press only
    // shows the toast.
    lastBackPress_ = startedAt_ - std::chrono::seconds(10);
    // Far enough back that the button starts enabled.
    connectPressedAt = startedAt_ - std::chrono::seconds(60);

    numberEdit->installEventFilter(this);
    connect(numberEdit, &QLineEdit::textChanged, this, [this] { formatNumberField(); });
    connect(connectButton, &QPushButton::clicked, this, [this] { connectToPartner(); });
    connect(exitButton, &QToolButton::clicked, this, [this] { close(); });
    connect(newNumberButton, &QToolButton::clicked, this, [this] { requestNewNumber(); });
    connect(menuButton, &QToolButton::clicked, this, [this] { menu_->toggle(); });
}

// closing_ is set first, so a pumpWait() in progress returns false. The registration thread is
// joined before the link and the launcher it uses are torn down.
MainWindow::~MainWindow() {
    closing_ = true;
    joinRegistration();
    // The user side's desktop server ends with us.
    launcher_->stop();
    link_->disconnect();
    sessions_.freeViewers(true);
    delete ui_;
}

void MainWindow::joinRegistration() {
    if (registrationThread_.joinable()) registrationThread_.join();
}

void MainWindow::showInfo(const QString& text) {
    if (infoBox) infoBox(text);
}

// ---------------------------------------------------------------------------------------------
// Showing the window

void MainWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // The first show sets up the window; later shows only pass through.
    if (!shown_) onFirstShow();
}

void MainWindow::onFirstShow() {
    if (shown_) return;
    shown_ = true;
    centerForm(this);
    newNumberButton->hide();
    // This treats the form's top-level layout as a QVBoxLayout when it inserts rows.
    auto* rows = static_cast<QVBoxLayout*>(layout());
    if (userSide) {
        menu_->settingsItem->setHidden(true);
        menu_->reportsItem->setHidden(true);
        connectButton->hide();
        newNumberButton->show();
        endSessionButton = new QPushButton(this);
        endSessionButton->setObjectName("endSessionButton");
        endSessionButton->hide();
        // The end-session button goes directly under the connect button, and the password label
        // directly under the number field.
        rows->insertWidget(rows->indexOf(connectButton) + 1, endSessionButton, 0);
        connect(endSessionButton, &QPushButton::clicked, this, [this] { endSession(); });
        passwordLabel = new QLabel(this);
        passwordLabel->setObjectName("passwordLabel");
        passwordLabel->setAlignment(Qt::AlignCenter);
        passwordLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        passwordLabel->hide();
        rows->insertWidget(rows->indexOf(numberEdit) + 1, passwordLabel, 0);
        renewSessionPassword();
        numberEdit->setReadOnly(true);
        numberEdit->setCursor(Qt::ArrowCursor);
        numberEdit->setTextMargins(34, 0, 0, 0);
        // No button row; the bottom row as high as the top one.
        rows->setStretch(3, 0);
        rows->setStretch(rows->indexOf(ui_->bottomRow), rows->stretch(0));
    } else {
        menu_->installServiceItem->setHidden(true);
        menu_->useServiceItem->setHidden(true);
        macAddress = getMacAddress();
    }
    // The language texts come first, so the branding applied after them overrides any text it
    // sets.
    applyTexts();
    // Its cell keeps it at the bottom right, so the right and bottom edges stay.
    exitButton->setFixedSize(exitButton->minimumSize() * uiFactor());
    applyBranding();
    // The version is appended after branding, so it follows a branded caption as well.
    setWindowTitle(windowTitle() + "   (v" + QString::fromLatin1(kProgramVersion) + ")");
    if (userSide) updateServiceItems();
    // A menu with nothing in it is not offered.
    menuButton->setVisible(menu_->hasItems());
    fitProductTitle();
    // This saves the info text as it stands after the language and branding texts are applied.
    waitingText_ = infoLabel->text();
    // The watch timer is enabled last. Its first tick, with starting_ set, sends the first
    // registration.
    watchTimer->setEnabled(true);
}

void MainWindow::fitProductTitle() {
    // The title takes the room beside the logo and the menu button, and its font shrinks
    // until the whole name fits rather than being cut.
    productLabel->setSizePolicy(QSizePolicy::Ignored, productLabel->sizePolicy().verticalPolicy());
    layout()->activate();
    topRow->layout()->activate();
    const int room = productLabel->contentsRect().width();
    QFont f = productLabel->font();
    f.setPointSize(kProductTitlePoints);
    while (f.pointSize() > 6 && QFontMetrics(f).horizontalAdvance(productLabel->text()) > room)
        f.setPointSize(f.pointSize() - 1);
    productLabel->setFont(f);
}

void MainWindow::setLanguage(const QString& lang) {
    language = lang;
    applyTexts();
    // The brand texts are applied again after the language texts, so a branded text still wins
    // when the language changes.
    applyBrandTexts(loadBranding(programDir));
}

void MainWindow::applyTexts() {
    const MainTexts t = textsFor(language);
    if (userSide) {
        infoLabel->setText(t.userText);
    } else {
        connectButton->setText(t.buttonCaption);
        infoLabel->setText(t.adminText());
    }
    exitButton->setToolTip(t.exitWord);
}

void MainWindow::applyBrandTexts(const Branding& b) {
    // An empty brand text leaves the language text in place.
    const QString& text = userSide ? b.userText : b.adminText;
    if (!text.isEmpty()) infoLabel->setText(text);
    if (!b.buttonCaption.isEmpty()) connectButton->setText(b.buttonCaption);
    if (!b.exitCaption.isEmpty()) exitButton->setToolTip(b.exitCaption);
}

void MainWindow::applyBranding() {
    const Branding b = loadBranding(programDir);
    if (!b.windowCaption.isEmpty()) setWindowTitle(b.windowCaption);
    if (!b.title.isEmpty()) {
        productLabel->setText(b.title);
        QCoreApplication::setApplicationName(b.title);
    }
    applyBrandTexts(b);
    if (b.textColour) {
        for (QLabel* l : {productLabel, infoLabel}) {
            QPalette p = l->palette();
            p.setColor(QPalette::WindowText, *b.textColour);
            l->setPalette(p);
        }
    }
    if (!b.logo.isNull()) logoLabel->setPixmap(b.logo);
    if (!b.iconFile.isEmpty()) setWindowIconFromFile(this, b.iconFile);
    if (!b.background.isNull()) backgroundLabel->setPixmap(b.background);
}

// ---------------------------------------------------------------------------------------------
// Registration

std::pair<std::string, std::string> MainWindow::keyPair() {
    // The registration thread writes the key pair under the same mutex.
    std::lock_guard<std::mutex> g(keyMutex_);
    return {clientAuthPublicKey, clientAuthPrivateKey};
}

void MainWindow::sendRegistration() {
    if (!receiveTimer->isEnabled()) receiveTimer->setEnabled(true);
    // For the admin side, the repeater is filled again from the next PELORIN_ADMIN_CONNECT_REQ
    // answer.
    serviceRepeater.clear();
    if (!userSide) {
        std::string m = macAddress;
        // Zeros and the separators are stripped for the test, so an address made only of them
        // counts as none and is looked up again.
        for (char c : std::string("0-:.")) m.erase(std::remove(m.begin(), m.end(), c), m.end());
        if (m.empty()) macAddress = getMacAddress();
    }
    // The pending flag is set even when a registration is already running, so the answer to that
    // registration is still accepted.
    registrationPending_ = true;
    // One registration at a time: a stuck one (a slow server choice) is not waited for on the
    // UI thread; what it sends is what a new one would send.
    if (registrationRunning_) return;
    // A finished earlier thread is joined before it is replaced. Assigning to a std::thread that
    // is still joinable would call std::terminate.
    joinRegistration();
    const bool user = userSide;
    // The task gets copies of these values, so the worker thread does not read the window's fields
    // while the UI thread changes them.
    const std::string os = osVersion, pc = computerName, mac = macAddress;
    auto task = [this, user, os, pc, mac] {
        if (!user) {
            auto [pub, pri] = keyPair();
            // A key pair is made only when either half is missing. On an exception both stay
            // empty, so the next registration tries again.
            if (pub.empty() || pri.empty()) {
                try {
                    logd("test", "4");
                    RsaKey rsa;
                    rsa.keySize = 2048;
                    logd("test", "5");
                    rsa.generateKeys();
                    logd("test", "6");
                    std::string publicHex, privateHex;
                    rsa.exportKeyHex("", true, publicHex);
                    rsa.exportKeyHex("", false, privateHex);
                    // Spaces are removed from both hex exports before they are stored.
                    std::erase(publicHex, ' ');
                    std::erase(privateHex, ' ');
                    std::lock_guard<std::mutex> g(keyMutex_);
                    clientAuthPublicKey = publicHex;
                    clientAuthPrivateKey = privateHex;
                    logd("test", "7");
                } catch (...) {
                }
            }
        }
        // A server is chosen, when needed, before the connect line goes out.
        link_->chooseServerIfNeeded();
        logd("test", "14 pr_host:" + link_->serverHost());
        if (user)
            link_->send(userConnectLine(os, pc), true);
        else
            link_->send(adminConnectLine(mac, os), true);
    };
    // With registrationInline the task runs on the calling thread and sets no running flag.
    if (registrationInline) {
        task();
    } else {
        registrationRunning_ = true;
        registrationThread_ = std::thread([this, task] {
            task();
            registrationRunning_ = false;
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Number field

void MainWindow::formatNumberField() {
    // The flag stops the recursion, since setText() emits textChanged again. When
    // ViewerWindow::isWine() is true the field is not reformatted.
    if (formattingNumber_ || ViewerWindow::isWine()) return;
    formattingNumber_ = true;
    const QString f = formatConnectionNumber(numberEdit->text());
    if (f != numberEdit->text()) numberEdit->setText(f);
    numberEdit->setCursorPosition(numberEdit->text().size());
    formattingNumber_ = false;
}

void MainWindow::pasteNumber(const QString& text) {
    // A pasted number replaces the field: mixed into a half-typed one it would make a third.
    const QString digits = digitsOnly(text, true);
    if (digits.isEmpty()) return;
    numberEdit->setText(digits);
    formatNumberField();
}

bool MainWindow::numberFieldEvent(QEvent* e) {
    switch (e->type()) {
        case QEvent::FocusIn:
            // After the mouse press that focused the field has placed the caret.
            if (static_cast<QFocusEvent*>(e)->reason() != Qt::PopupFocusReason)
                QTimer::singleShot(0, numberEdit, [this] { numberEdit->selectAll(); });
            return false;
        case QEvent::ContextMenu: {
            QMenu* menu = numberEdit->createStandardContextMenu();
            if (auto* paste = menu->findChild<QAction*>("edit-paste")) {
                // The standard paste action is rewired to pasteNumber(). The menu deletes itself
                // once closed.
                disconnect(paste, &QAction::triggered, nullptr, nullptr);
                connect(paste, &QAction::triggered, this,
                        [this] { pasteNumber(QGuiApplication::clipboard()->text()); });
            }
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(static_cast<QContextMenuEvent*>(e)->globalPos());
            return true;
        }
        case QEvent::MouseButtonRelease:
            // A middle-click pastes the selection only where the clipboard supports one and the
            // field can be edited.
            if (static_cast<QMouseEvent*>(e)->button() != Qt::MiddleButton ||
                numberEdit->isReadOnly() || !QGuiApplication::clipboard()->supportsSelection())
                return false;
            pasteNumber(QGuiApplication::clipboard()->text(QClipboard::Selection));
            return true;
        case QEvent::KeyPress: {
            auto* k = static_cast<QKeyEvent*>(e);
            // A paste is consumed even in a read-only field, so it never reaches the field.
            if (k->matches(QKeySequence::Paste)) {
                if (!numberEdit->isReadOnly()) pasteNumber(QGuiApplication::clipboard()->text());
                return true;
            }
            // Shortcuts (Ctrl+A, Ctrl+C) pass; a typed character that is not a digit does not.
            const bool shortcut =
                k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
            const QString t = k->text();
            // For example, "a" is dropped and "7" passes, while Ctrl+A passes because it is a
            // shortcut.
            if (!shortcut && t.size() == 1 && t[0].isPrint() && !(t[0] >= '0' && t[0] <= '9'))
                return true;
            if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) enterPressed_ = true;
            // Typing over a selection replaces it; otherwise digits go to the end.
            if (!ViewerWindow::isWine() && !numberEdit->hasSelectedText() &&
                k->modifiers() == Qt::NoModifier)
                numberEdit->setCursorPosition(numberEdit->text().size());
            return false;
        }
        case QEvent::KeyRelease: {
            auto* k = static_cast<QKeyEvent*>(e);
            if (!ViewerWindow::isWine() && !numberEdit->hasSelectedText())
                numberEdit->setCursorPosition(numberEdit->text().size());
            if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
                // Only an Enter pressed here: the release of the one that closed a message box
                // lands in the field too and must not ask again.
                const bool pressedHere = enterPressed_;
                enterPressed_ = false;
                // Enter connects only on the admin side and only with something in the field.
                if (pressedHere && !numberEdit->text().isEmpty() && !userSide) {
                    connectToPartner();
                    return true;
                }
            }
            return false;
        }
        case QEvent::FocusOut:
            enterPressed_ = false;
            return false;
        default:
            return false;
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == numberEdit && numberFieldEvent(e)) return true;
    return QWidget::eventFilter(watched, e);
}

// Returns true once ms have passed, or false as soon as the window is gone or closing. Each round
// handles events, sleeps at most 25 ms and fires due timers, so a wait of 60 ms sleeps 25, 25 and
// then 10.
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

// ---------------------------------------------------------------------------------------------
// Receive timer and answers

void MainWindow::onReceiveTimer() {
    const auto now = clock_.now();
    // After 24 hours the window closes without asking about open sessions.
    if (now - startedAt_ > std::chrono::hours(24)) {
        askBeforeClose_ = false;
        close();
        return;
    }
    // The connect button is enabled again 8 s after the last press.
    if (now - connectPressedAt > std::chrono::seconds(8)) connectButton->setEnabled(true);
    // Each tick handles at most one payload, so there is one answer every 500 ms.
    const std::string payload = link_->receive();
    if (!payload.empty()) dispatch(payload);
}

void MainWindow::dispatch(const std::string& payload) {
    // Fields 1 to 6 go to the matching indexes and index 0 stays unused. The seventh field is read
    // only for the repeater request.
    std::string fields[7];
    for (int n = 1; n <= 6; n++) fields[n] = dirproto::splitField(payload, ';', n);
    const std::string &keyword = fields[1], &status = fields[2], &value = fields[3];
    if (keyword == "PELORIN_USER_REPEATER_REQ") {
        if (!userSide || connectionNumber.empty()) return;
        // Only a new request while our number waits for a partner: not before registration,
        // not while a server runs (the service may also send it unasked when the admin asks).
        const std::string token = dirproto::splitField(payload, ';', 7);
        // The request is dropped unless partnerRequests_.take() accepts it, no session repeater is
        // set and no server runs.
        if (!partnerRequests_.take(status, fields[4], token) || !sessionRepeater.empty() ||
            serverPid != 0)
            return;
        // Here the second field is the repeater, the fourth the admin's key, the seventh the
        // pairing token.
        if (!isRepeaterHost(status) || !isKeyHex(fields[4]) ||
            (!token.empty() && !isPairingToken(token))) {
            logLine('e', "Main", "repeater answer refused: bad repeater, key or token");
            return;
        }
        sessionRepeater = status;
        sessionPairingToken = token;
        // On the user side this field then holds the admin's key from the request.
        clientAuthPublicKey = fields[4];
        // Who asks, for the user's consent; empty from a service that does not say.
        partnerName = dirproto::cleanField(fields[5]).substr(0, 64);
        partnerAddress = dirproto::cleanField(fields[6]).substr(0, 64);
        // The new request has not been asked about yet.
        consent_ = ConsentState::None;
    } else if (keyword == "PELORIN_USER_CONNECT_REQ" && userSide && registrationPending_) {
        if (status == "OK") {
            // A bad number leaves the registration pending, so a later valid answer is still
            // taken.
            if (!isConnectionNumber(value)) {
                logLine('e', "Main", "registration answer refused: bad number");
                return;
            }
            registrationPending_ = false;
            connectionNumber = value;
            sessions_.holdNumber(connectionNumber);
            numberEdit->setText(QString::fromStdString(value));
            formatNumberField();
            // The poll schedule starts again from zero for the new number.
            pollTicks_ = 0;
            pollTimer->setEnabled(true);
        } else if (status == "NOT_GOOD_VERSION") {
            registrationPending_ = false;
            versionTooOld();
        }
    } else if (keyword == "PELORIN_ADMIN_CONNECT_REQ" && !userSide && registrationPending_) {
        if (status == "OK") {
            // An empty repeater is accepted; any other value must be a repeater host.
            if (!value.empty() && !isRepeaterHost(value)) {
                logLine('e', "Main", "registration answer refused: bad repeater");
                return;
            }
            registrationPending_ = false;
            serviceRepeater = value;
        } else if (status == "NOT_GOOD_VERSION") {
            registrationPending_ = false;
            versionTooOld();
        }
    } else if (keyword == "PELORIN_ADMIN_REPEATER_SET" && !userSide && requestPending_) {
        if (status == "ID_OK") {
            requestPending_ = false;
            const std::string token = fields[4];
            // requestPending_ is already cleared, so a bad token ends this request.
            if (!token.empty() && !isPairingToken(token)) {
                logLine('e', "Main", "session answer refused: bad pairing token");
                showInfo(textsFor(language).badPairingToken);
                return;
            }
            openViewer(value, token);
        } else if (status == "ID_BAD") {
            requestPending_ = false;
            showInfo("Sorry, this connection ID is invalid.");
            if (numberEdit->isEnabled()) numberEdit->setFocus();
        }
    } else if (keyword == "GET_REPORT" && status == "OK") {
        // reportLoaded receives the whole payload, not just the third field.
        if (reportLoaded) reportLoaded(payload);
    } else if (keyword == "GET_REPORT" && status == "NO") {
        showInfo("Report error: " + QString::fromStdString(value));
    }
}

void MainWindow::versionTooOld() {
    QPointer<MainWindow> self(this);
    // Deferred to the event loop. The window can be destroyed while the modal box is open, so self
    // is checked before any member is used. exitTimer sees exitRequested within 500 ms and closes
    // without asking.
    QTimer::singleShot(0, this, [this, self] {
        showInfo("Sorry, your version is old. Please download a newer version.");
        if (!self) return;
        if (openPage) openPage(productPage);
        exitRequested = true;
    });
}

// ---------------------------------------------------------------------------------------------
// Watch timer

bool MainWindow::showServeProblems(const std::vector<ServeCheck>& checks) {
    // Each failing check adds one paragraph with its name, its problem and the remedy, and is
    // logged. With no failures this returns true and changes nothing.
    QString text;
    for (const ServeCheck& c : checks) {
        if (c.ok) continue;
        text += "\n" + c.what + ": " + c.problem + ".\nFix: " + c.fix;
        logLine('e', "Main", "cannot serve: " + (c.what + ": " + c.problem).toStdString());
    }
    if (text.isEmpty()) return true;
    // No number is asked for that could not be served, nor a new one offered.
    infoLabel->setText("This desktop cannot be shared:" + text);
    newNumberButton->hide();
    return false;
}

void MainWindow::onWatchTimer() {
    if (starting_) {
        // starting_ is cleared before the checks, so when they fail no registration is ever sent
        // from here.
        starting_ = false;
        if (numberEdit->isEnabled()) numberEdit->setFocus();
        if (userSide && serveCheck && !showServeProblems(serveCheck(launcher_->program()))) return;
        sendRegistration();
        return;
    }
    // The numbers of viewers ended by their peer are collected before freeViewers(false) frees
    // those viewers.
    std::vector<std::string> ended;
    for (const QPointer<ViewerWindow>& v : sessions_.viewers())
        if (v && v->readyToFree && v->endedByPeer && v->connection)
            ended.push_back(v->connection->repeaterId);
    sessions_.freeViewers(false);
    // A server that has stopped while a number is held is handled by serverEnded().
    if (userSide && !connectionNumber.empty() && serverPid != 0 && !launcher_->running())
        serverEnded();
    // Asked from the event loop, not inside the timer's tick.
    if (!ended.empty()) QTimer::singleShot(0, this, [this, ended] { offerEndedSessions(ended); });
}

void MainWindow::offerEndedSessions(const std::vector<std::string>& numbers) {
    const MainTexts t = textsFor(language);
    for (const std::string& number : numbers) {
        // Declined numbers move on to the next. The first one accepted reconnects, and any numbers
        // after it are dropped.
        if (closing_ || !offerReconnect) return;
        const QString text =
            t.partnerEnded + "\n\n" + formatConnectionNumber(QString::fromStdString(number));
        if (!offerReconnect(text, t.reconnectCaption) || closing_) continue;
        numberEdit->setText(QString::fromStdString(number));
        // Asked for by the admin just now: the wait after the last press does not apply.
        connectButton->setEnabled(true);
        connectToPartner();
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Ending

void MainWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // The menu's geometry is worked out only when it opens, so a resize closes it.
    menu_->close();
}

bool MainWindow::backKey() {
    // Returns true when the key was used. With an input method visible it returns false and the
    // key goes to the input method. A second press within 2 s closes the window.
    if (appShuttingDown()) return false;
    if (menu_->isOpen()) {
        menu_->close();
        return true;
    }
    if (QInputMethod* im = QGuiApplication::inputMethod(); im && im->isVisible()) return false;
    const auto now = clock_.now();
    if (now - lastBackPress_ < std::chrono::seconds(2)) {
        close();
        return true;
    }
    showToastMessage(toast, "Press once again to exit!", 2000);
    lastBackPress_ = now;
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

void MainWindow::onExitTimer() {
    // This acts only once exitRequested is set, as versionTooOld() does. It then closes without
    // the open-sessions question.
    if (!exitRequested) return;
    askBeforeClose_ = false;
    close();
}

int MainWindow::openSessions() const {
    int n = 0;
    for (const QPointer<ViewerWindow>& v : sessions_.viewers())
        if (v && !v->readyToFree) n++;
    return n;
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // A close while closing_ is set is accepted at once, so onClosing() runs only once.
    if (closing_) {
        e->accept();
        return;
    }
    // The user side never asks. On the admin side the number of open viewers is filled into the
    // question.
    const int open = userSide ? 0 : openSessions();
    if (askBeforeClose_ && open > 0 && confirmClose &&
        !confirmClose(textsFor(language).closeWithSessions.arg(open))) {
        e->ignore();
        return;
    }
    e->accept();
    closing_ = true;
    onClosing();
}

void MainWindow::onClosing() {
    // The timers stop first, so no tick dispatches an answer during teardown.
    pollTimer->setEnabled(false);
    receiveTimer->setEnabled(false);
    exitTimer->setEnabled(false);
    if (!connectionNumber.empty()) sessions_.releaseNumber(connectionNumber);
    // The viewers go now, while their numbers can still be given up.
    sessions_.freeViewers(true);
    // The link is flushed for up to 5000 ms so the number's release is sent before the application
    // ends.
    link_->flush(5000);
    if (endApplication) endApplication();
}
