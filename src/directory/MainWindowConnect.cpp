// The admin side of the main window: the connect button asks the directory service for a
// session with the partner's number, and its answer opens a viewer through the repeater.
#include <QFile>
#include <QLineEdit>
#include <QPushButton>

#include "common/Log.h"
#include "directory/IdFlowRules.h"
#include "directory/MainMenu.h"
#include "directory/MainWindow.h"
#include "ui/Toast.h"
#include "ui/UiUtils.h"
#include "viewer/core/ConnectionSettings.h"
#include "viewer/gui/ViewerWindow.h"

namespace {
// Writes one line at the debug level ('d') under the given tag.
void logd(const std::string& tag, const std::string& text) {
    logLine('d', tag, text);
}
}  // namespace

void MainWindow::connectToPartner() {
    // A press does nothing while the button is disabled, on the user side, or while the window
    // closes; a failed number check returns with the button still enabled, so the user can correct
    // the number and try again.
    if (!connectButton->isEnabled() || userSide || closing_) return;
    connectButton->setFocus();
    menu_->close();
    const QString number = numberFromField(numberEdit->text());
    if (number.size() != 9 || !isConnectionNumber(number.toStdString())) {
        showInfo(textsFor(language).lengthError);
        return;
    }
    // From here on the button stays disabled and connectPressedAt holds the time its return is
    // counted from; each error path below enables it again at once.
    connectButton->setEnabled(false);
    showToastMessage(toast, "Connecting...", 3500);
    connectPressedAt = clock_.now();
    if (requestPending_) {
        // An answer to the earlier request must not open a viewer on this number: that
        // connection is dropped, and the next one has a new session key.
        requestPending_ = false;
        link_->disconnect();
    }
    if (serviceRepeater.empty()) link_->forgetServer();
    // When not connected, it registers and then waits in 1 s steps, at most 7, until
    // serviceRepeater is known; a false pumpWait means the window is closing, so it returns and
    // leaves the button disabled.
    if (!link_->connected()) {
        sendRegistration();
        for (int i = 0; i < 7 && serviceRepeater.empty(); i++)
            if (!pumpWait(1000)) return;
    }
    repeaterIpv6 = link_->usesIpv6();
    std::string key;
    bool ipv6 = false;
    // With ownRepeaterOnly the own repeater is taken without a test; otherwise it is taken only
    // when it is set and testRepeater reaches it, and then that test's IPv6 result replaces the
    // link's. Failing both, the service's repeater is used and the key stays empty.
    if (ownRepeaterOnly || (!ownRepeater.empty() && link_->testRepeater(ownRepeater, ipv6))) {
        if (!ownRepeaterOnly) repeaterIpv6 = ipv6;
        sessionRepeater = ownRepeater;
        key = ownRepeaterKey;
    } else if (!serviceRepeater.empty()) {
        sessionRepeater = serviceRepeater;
    }
    if (sessionRepeater.empty()) {
        showInfo("Error! The repeater is missing. (network problem?)");
        connectButton->setEnabled(true);
        return;
    }
    const std::string pub = keyPair().first;
    if (pub.empty()) {
        // Without our key the partner would serve its desktop unauthenticated.
        showInfo("Error! The client authentication key could not be made.");
        connectButton->setEnabled(true);
        return;
    }
    connectionNumber = number.toStdString();
    // The number is stored only after every check has passed; requestPending_ marks the request as
    // waiting for its answer, and a second press drops that request at the top.
    requestPending_ = true;
    link_->send(adminRepeaterSetLine(connectionNumber, sessionRepeater, macAddress, osVersion, pub,
                                     key, computerName),
                true);
}

void MainWindow::openViewer(const std::string& partnerVersion, const std::string& pairingToken) {
    if (!privateKeyFile.isEmpty()) QFile::remove(privateKeyFile);
    // The private key goes into the session only when partnerTakesClientAuth accepts the partner's
    // version; otherwise clientKeyHex stays empty.
    const bool auth = partnerTakesClientAuth(partnerVersion);
    auto* v = new ViewerWindow(this, clock_);
    // The viewer joins sessions_ before it is filled, so the catch below can forget it again
    // before deleting it.
    sessions_.addViewer(v);
    showInTaskbar(v);
    logd("Main", "viewer window created");
    v->setObjectName(QString());
    logd("Main", "viewer window name cleared");
    try {
        if (repeaterIpv6) {
            logd("Main", "repeater (" + sessionRepeater + ") ipv6");
            v->socket.ipv6 = true;
        }
        auto bean = std::make_unique<ConnectionSettings>();
        logd("Main", "conn_bean createdr");
        IdSessionParams p;
        p.repeater = sessionRepeater;
        p.number = connectionNumber;
        p.serviceRepeater = serviceRepeater;
        p.colorSetting = colorSetting;
        p.encoding = encodingSetting;
        p.quality = qualitySetting;
        p.autoScaling = autoScaling;
        p.localInputEnabled = localInputEnabled;
        p.partnerVersion = partnerVersion;
        p.pairingToken = pairingToken;
        p.clientKeyHex = auth ? keyPair().second : std::string();
        p.ownDomainSuffix = operatorDomain;
        fillIdConnection(*bean, p);
        v->connection = std::move(bean);
        v->allowReconnects(0);
        v->quitOnClose = false;
        logd("Main", "viewer connect start");
        connectViewer(v);
        logd("Main", "viewer connected");
        // The next caller's number, typed or pasted, replaces this one.
        numberEdit->setFocus(Qt::OtherFocusReason);
        numberEdit->selectAll();
    } catch (const std::exception& e) {
        showInfo(QString::fromStdString(e.what()));
        sessions_.forgetViewer(v);
        delete v;
    }
    link_->disconnect();
}
