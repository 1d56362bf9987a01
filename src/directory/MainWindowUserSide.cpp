// The user side of the main window: after registration it polls the directory service for a
// partner, starts the desktop server towards the repeater it names, gives its number up for a
// new one on request, and on Windows offers the background service in its menu.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#ifdef _WIN32
#include <QCryptographicHash>

#include "common/ProcessUtils.h"
#include "common/WebDownload.h"
#endif

#include "common/Log.h"
#include "common/ServiceUtils.h"
#include "directory/IdFlowRules.h"
#include "directory/IdFlows.h"
#include "directory/MainMenu.h"
#include "directory/MainWindow.h"
#include "directory/ServerLauncher.h"
#include "ui/UiUtils.h"

// Runs each second once a number is held. Without a repeater it polls when userPollDue allows for
// pollTicks_. With a repeater it steps the consent state: it asks first, denies once
// consentDeadline_ passes, and starts the server again for an answer already given.
void MainWindow::onPollTimer() {
    if (connectionNumber.empty()) return;
    if (sessionRepeater.empty()) {
        if (userPollDue(pollTicks_)) pollForPartner();
        return;
    }
    switch (consent_) {
        case ConsentState::None:
            askConsent();
            break;
        case ConsentState::Asking:
            if (clock_.now() >= consentDeadline_) answerConsent(false);
            break;
        case ConsentState::Allowed:
        case ConsentState::Denied:
            startServer();
            break;
    }
}

QMessageBox* MainWindow::consentBox() const {
    return consentBox_.data();
}

void MainWindow::askConsent() {
    consent_ = ConsentState::Asking;
    // The deadline runs on clock_, so tests that move a manual clock make it run out; a partner
    // name or address the service left empty shows as "?".
    consentDeadline_ = clock_.now() + std::chrono::milliseconds(kConsentTimeoutMs);
    const MainTexts t = textsFor(language);
    const QString unknown = "?";
    const QString who = t.consentQuestion.arg(
        partnerName.empty() ? unknown : QString::fromStdString(partnerName),
        partnerAddress.empty() ? unknown : QString::fromStdString(partnerAddress));
    logLine('i', "Main", "session asked for by " + partnerName + " at " + partnerAddress);
    // Not modal: the window's timers go on, and the 30 s run out on our clock.
    auto* box =
        new QMessageBox(QMessageBox::Question, windowTitle(), who, QMessageBox::NoButton, this);
    box->setObjectName("consentBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* allow = box->addButton(t.allowCaption, QMessageBox::AcceptRole);
    QPushButton* deny = box->addButton(t.denyCaption, QMessageBox::RejectRole);
    allow->setObjectName("allowButton");
    deny->setObjectName("denyButton");
    // Deny is both the default and the escape button, so Enter or Escape on the box refuses the
    // session.
    box->setDefaultButton(deny);
    box->setEscapeButton(deny);
    connect(allow, &QPushButton::clicked, this, [this] { answerConsent(true); });
    connect(deny, &QPushButton::clicked, this, [this] { answerConsent(false); });
    // With WA_DeleteOnClose the box deletes itself, and the QPointer then reads null, which is
    // what consentBox() returns.
    consentBox_ = box;
    box->open();
}

void MainWindow::answerConsent(bool allow) {
    // Only an open question is answered: a click after the timeout, or a timeout after a click,
    // finds consent_ no longer Asking and does nothing.
    if (consent_ != ConsentState::Asking) return;
    consent_ = allow ? ConsentState::Allowed : ConsentState::Denied;
    logLine('i', "Main", allow ? "session allowed" : "session denied");
    // The box's connections to this window are cut before it closes; the answer then goes straight
    // to startServer, which either serves or refuses according to consent_.
    if (consentBox_) {
        consentBox_->disconnect(this);
        consentBox_->close();
    }
    consentBox_.clear();
    startServer();
}

void MainWindow::endSession() {
    // This acts only on the user side while a server pid is held; serverEnded then stops the
    // launcher again and goes back to polling.
    if (!userSide || serverPid == 0) return;
    logLine('i', "Main", "session ended by the user");
    launcher_->stop();
    serverEnded();
}

void MainWindow::renewSessionPassword() {
    // A lasting password always wins; with neither a lasting password nor oneTimePassword, the
    // empty lasting value is passed and the label is hidden. Only the one-time setup makes a fresh
    // password and shows it, when passwordLabel exists.
    if (!lastingSessionPassword.empty() || !oneTimePassword) {
        launcher_->setSessionPassword(lastingSessionPassword);
        if (passwordLabel) passwordLabel->hide();
        return;
    }
    launcher_->setSessionPassword(makeSessionPassword());
    if (!passwordLabel) return;
    passwordLabel->setText(textsFor(language).passwordCaption.arg(
        QString::fromStdString(launcher_->sessionPassword())));
    passwordLabel->show();
}

void MainWindow::showSessionState() {
    // A refusal server runs under Denied, so it counts as not running: it gets no End session
    // button and no running text.
    const bool running = serverPid != 0 && consent_ == ConsentState::Allowed;
    if (endSessionButton) {
        endSessionButton->setText(textsFor(language).endSessionCaption);
        endSessionButton->setVisible(running);
    }
    if (running)
        infoLabel->setText(textsFor(language).sessionRunning.arg(
            QString::fromStdString(partnerName.empty() ? "?" : partnerName),
            QString::fromStdString(partnerAddress.empty() ? "?" : partnerAddress)));
}

void MainWindow::pollForPartner() {
    // The poll timer is off during the send and on again afterwards; an unconnected link resets
    // the connection state of partnerRequests_ first, and pollSent is recorded only when send
    // succeeds.
    pollTimer->setEnabled(false);
    if (!link_->connected()) partnerRequests_.connectionDropped();
    if (link_->send(userRepeaterLine(connectionNumber), true)) partnerRequests_.pollSent();
    pollTimer->setEnabled(true);
}

void MainWindow::startServer() {
    pollTimer->setEnabled(false);
    // The background service is used only when it runs and the user has chosen it.
    launcher_->serviceMode = serviceRunning_ && useService_;
    QString error;
    const bool denied = consent_ == ConsentState::Denied;
    // A denial meets the admin's viewer at the repeater only to tell it so.
    const bool started =
        denied ? launcher_->startRefusal(connectionNumber, sessionRepeater, clientAuthPublicKey,
                                         kSessionDenied, error, sessionPairingToken)
               : launcher_->start(connectionNumber, sessionRepeater, clientAuthPublicKey, error,
                                  sessionPairingToken);
    if (!started) {
        if (!error.isEmpty()) {
            logLine('e', "Main", "server start failed: " + error.toStdString());
            showInfo(error);
        }
        // A failed refusal still marks this request as served, so the same answer is not taken as
        // a new request; the error is shown only when the launcher returned one.
        if (denied)
            partnerRequests_.served(sessionRepeater, clientAuthPublicKey, sessionPairingToken);
        // Back to waiting for a partner under the same number.
        sessionRepeater.clear();
        clientAuthPublicKey.clear();
        serverPid = 0;
        consent_ = ConsentState::None;
        pollTimer->setEnabled(true);
        return;
    }
    // On success the poll timer stays off, the watch timer takes over, and the directory link is
    // dropped, with partnerRequests_ told so.
    serverPid = launcher_->pid();
    partnerRequests_.served(sessionRepeater, clientAuthPublicKey, sessionPairingToken);
    if (!waitingText_.isEmpty()) infoLabel->setText(waitingText_);
    showSessionState();
    watchTimer->setEnabled(true);
    link_->disconnect();
    partnerRequests_.connectionDropped();
}

void MainWindow::serverEnded() {
    logLine('i', "Main", "desktop server ended; waiting for the next session");
    launcher_->stop();
    serverPid = 0;
    sessionRepeater.clear();
    clientAuthPublicKey.clear();
    // Whether the session was allowed is read before consent_ is reset: only an allowed session
    // renews the one-time password and shows the ended text, while a refusal goes back to the
    // waiting text.
    const bool served = consent_ == ConsentState::Allowed;
    consent_ = ConsentState::None;
    showSessionState();
    // A one-time password served its session.
    if (served) renewSessionPassword();
    if (served)
        infoLabel->setText(textsFor(language).sessionEnded);
    else if (!waitingText_.isEmpty())
        infoLabel->setText(waitingText_);
    // Back on the service at once, so an admin who asks again is heard.
    pollTicks_ = 0;
    pollForPartner();
}

void MainWindow::requestNewNumber() {
    if (newNumberButton->isHidden() || closing_) return;
    // Hiding the button guards against a second press; it comes back only after the 5 s wait, and
    // stays hidden when the window closes during that wait.
    newNumberButton->hide();
    // The old server must not keep serving under a number we give up.
    launcher_->stop();
    serverPid = 0;
    // A request for the old number is not answered any more.
    if (consentBox_) consentBox_->close();
    consent_ = ConsentState::None;
    showSessionState();
    if (!connectionNumber.empty()) {
        // The number is released and 500 ms are pumped before the number, repeater and partner key
        // are cleared.
        sessions_.releaseNumber(connectionNumber);
        if (!pumpWait(500)) return;
        connectionNumber.clear();
        sessionRepeater.clear();
        clientAuthPublicKey.clear();
    }
    // What was served under the old number says nothing about the new one.
    partnerRequests_ = PartnerRequests();
    renewSessionPassword();
    if (!waitingText_.isEmpty()) infoLabel->setText(waitingText_);
    sendRegistration();
    if (!pumpWait(5000)) return;
    newNumberButton->show();
    watchTimer->setEnabled(false);
}

// ---------------------------------------------------------------------------------------------
// Service items

void MainWindow::updateServiceItems() {
    QListWidgetItem* install = menu_->installServiceItem;
    QListWidgetItem* use = menu_->useServiceItem;
#ifdef _WIN32
    // serviceState decides: serviceRunning_ holds for one state value only, the install item shows
    // only for state 0 and the use item for every other state; the use item is enabled, and
    // checked by default, only while the service runs.
    const int state = serviceState(QString(), "ZarnPelorinService");
    serviceRunning_ = state == 4;
    install->setHidden(state != 0);
    use->setHidden(state == 0);
    Qt::ItemFlags fl = use->flags();
    use->setFlags(serviceRunning_ ? fl | Qt::ItemIsEnabled : fl & ~Qt::ItemIsEnabled);
    useService_ = serviceRunning_;
    if (useService_) {
        const QString path = serviceBinaryPath(QString(), "ZarnPelorinService");
        // A running service whose binary path is unknown or whose file version has major 0 is not
        // used; the install item is shown again and the user is offered a reinstall.
        if (path.isEmpty() || getFileVersion(path).major == 0) {
            useService_ = false;
            install->setHidden(false);
            if (askYesNo("The installed \"Zarnovette Pelorin Service\" is old, please reinstall "
                         "it.\n\nWould you like to start the installation now ?",
                         1) == mrYes)
                installService();
        }
    }
    use->setCheckState(useService_ ? Qt::Checked : Qt::Unchecked);
#else
    // The Linux companion is ours and runs as a plain process: no service to offer.
    serviceRunning_ = useService_ = false;
    install->setHidden(true);
    use->setHidden(true);
#endif
}

void MainWindow::toggleUseService() {
    QListWidgetItem* use = menu_->useServiceItem;
    // Flips the check mark and useService_ together; switching it off shows the install item
    // again.
    const bool on = use->checkState() != Qt::Checked;
    use->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    useService_ = on;
    if (!on) menu_->installServiceItem->setHidden(false);
}

void MainWindow::installService() {
    menu_->close();
#ifdef _WIN32
    // Where the installer comes from and how it is checked; without a published digest nothing
    // is run.
    static const QString kInstallerBase = "https://www.zarnovette.com/download/";
    static const QString kInstaller = "ZarnPelorinServiceSetup.exe";
    static const QByteArray kInstallerSha256 = "";
    showInfoBox(
        "Please press OK and wait some seconds for downloading and installing the service.");
    const QString folder = QDir::tempPath();
    // The installer is downloaded into the temp folder; a failed download stops here, and a file
    // that cannot be read or whose SHA-256 hex differs from kInstallerSha256 is deleted without
    // being run.
    if (!webDownload(kInstaller, kInstallerBase, folder)) return;
    const QString file = QDir(folder).filePath(kInstaller);
    QFile f(file);
    if (kInstallerSha256.isEmpty() || !f.open(QIODevice::ReadOnly) ||
        QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex() !=
            kInstallerSha256) {
        QFile::remove(file);
        return;
    }
    f.close();
    // The installer runs silently and is waited for while the watch timer is off; afterwards the
    // file is deleted and the menu items are read again from the service state.
    watchTimer->setEnabled(false);
    runAndWait("\"" + file + "\" /VERYSILENT /SUPPRESSMSGBOXES", 0);
    QFile::remove(file);
    updateServiceItems();
    showInfoBox(
        "You should click to the green arrows for a new connection number to use the "
        "service.\nThen write it on the admin side into the Pelorin Admin app.");
#endif
}
