/*
 * A dialog for the main window's repeater and key, scaling, colours, quality, directory address,
 * TLS and language. Each time it is shown, fillFields loads the boxes from the MainWindow and from
 * this window's own fields. saveSettings checks the input, then writes all settings. Only when
 * every write succeeds does it update the MainWindow and run directoryChanged, requireTlsChanged
 * and the language change, each only if its value changed.
 */
#include "app/SettingsWindow.h"

#include <QAction>
#include <QComboBox>
#include <QKeyEvent>

#include "common/Settings.h"
#include "directory/DirectoryConfig.h"
#include "directory/IdFlowRules.h"
#include "directory/MainWindow.h"
#include "ui/UiUtils.h"
#include "ui_SettingsWindow.h"

SettingsWindow::SettingsWindow(MainWindow* main, const dirproto::CipherParams& cipher,
                               QWidget* parent)
    : QDialog(parent), ui_(new Ui::SettingsWindow), main_(main), cipher_(cipher) {
    ui_->setupUi(this);
    showTextsPlain(this);
    titleBar = ui_->titleBar;
    repeaterLabel = ui_->repeaterLabel;
    keyLabel = ui_->keyLabel;
    repeaterEdit = ui_->repeaterEdit;
    keyEdit = ui_->keyEdit;
    autoScalingBox = ui_->autoScalingBox;
    colors256Box = ui_->colors256Box;
    qualityBox = ui_->qualityBox;
    // The data is the Quality setting: -1 leaves the choice to the viewer.
    qualityBox->addItem("Automatic", -1);
    // The quality items carry their own number as data, 0 to 9, after "Automatic" with -1.
    for (int q = 0; q <= 9; q++)
        qualityBox->addItem(q == 0   ? QString("0 (smallest)")
                            : q == 9 ? QString("9 (best)")
                                     : QString::number(q),
                            q);
    directoryEdit = ui_->directoryEdit;
    requireTlsBox = ui_->requireTlsBox;
    languageBox = ui_->languageBox;
    // Each language by its own name; the data is the Language setting.
    languageBox->addItem("Automatic", QString());
    for (const auto& [code, name] : kLanguages) languageBox->addItem(name, code);
    okButton = ui_->okButton;
    cancelButton = ui_->cancelButton;
    // The title bar is for platforms without one of their own.
    const int titleHeight = titleBar->sizeHint().height();
    titleBar->hide();
    resize(300, 384 - titleHeight);
    infoBox = [](const QString& text) { showInfoBox(text); };
    // The member wraps the global writeSetting so a caller can replace it.
    writeSetting = [](const QString& name, const QVariant& value) {
        return ::writeSetting(name, value);
    };
    connect(okButton, &QPushButton::clicked, this, &SettingsWindow::saveSettings);
    connect(cancelButton, &QPushButton::clicked, this, &SettingsWindow::reject);
    auto* closeAction = new QAction("Close", this);
    closeAction->setShortcut(Qt::Key_Escape);
    connect(closeAction, &QAction::triggered, this, &SettingsWindow::reject);
    addAction(closeAction);
    repeaterEdit->installEventFilter(this);
    keyEdit->installEventFilter(this);
}

SettingsWindow::~SettingsWindow() {
    delete ui_;
}

void SettingsWindow::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The fields are reloaded on every show, so edits left by Cancel are discarded.
    fillFields();
}

void SettingsWindow::fillFields() {
    centerForm(this);
    repeaterEdit->setText(QString::fromStdString(main_->ownRepeater));
    keyEdit->setText(QString::fromStdString(main_->ownRepeaterKey));
    autoScalingBox->setChecked(main_->autoScaling);
    // shown256_ records what the box showed, so saving can tell whether the user changed it.
    shown256_ = main_->colorSetting == 256;
    colors256Box->setChecked(shown256_);
    // An unknown value makes findData return -1, so index 0, "Automatic", is shown; a stored
    // quality of 12, for example, shows as Automatic.
    qualityBox->setCurrentIndex(std::max(0, qualityBox->findData(main_->qualitySetting)));
    directoryEdit->setText(directoryAddress);
    requireTlsBox->setChecked(requireTls);
    languageBox->setCurrentIndex(std::max(0, languageBox->findData(languageSetting)));
    repeaterEdit->setFocus();
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* e) {
    if ((watched == repeaterEdit || watched == keyEdit) &&
        (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease)) {
        auto* k = static_cast<QKeyEvent*>(e);
        // Both press and release are consumed and focus moves only on release, so the dialog never
        // sees the key.
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            // Enter moves on instead of pressing OK.
            if (e->type() == QEvent::KeyRelease)
                (watched == repeaterEdit ? static_cast<QWidget*>(keyEdit) : autoScalingBox)
                    ->setFocus();
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

void SettingsWindow::saveSettings() {
    const QString key = keyEdit->text();
    // An empty key is allowed; only a non-empty key must meet the minimum length.
    if (!key.isEmpty() && key.size() < kKeyMin) {
        infoBox("The repeater encryption key minimum length is 16 chars.");
        return;
    }
    // A longer key is refused, not cut: a cut key would silently differ from the repeater's.
    if (key.size() > kKeyMax) {
        infoBox("The repeater encryption key maximum length is 64 chars.");
        return;
    }
    for (QChar c : key) {
        // Only printable ASCII from 33 to 126 is accepted, so a space is refused.
        if (c.unicode() < 33 || c.unicode() > 126) {
            infoBox("Valid ASCII chars for repeater encryption key: from(33) \"!\"  to(126) \"~\"");
            return;
        }
    }
    // ';' is refused on its own, even though it lies in the accepted range.
    if (key.contains(';')) {
        infoBox("There is an invalid char: \";\" in the repeater encryption key.");
        return;
    }
    const std::string repeater = repeaterEdit->text().toStdString();
    if (!repeater.empty()) {
        bool ipv6 = false;
        // testRepeater also reports through ipv6 whether the repeater answered over IPv6.
        if (!main_->link()->testRepeater(repeater, ipv6)) {
            infoBox("The repeater does not respond. Please check it.");
            return;
        }
        main_->repeaterIpv6 = ipv6;
    }
    const QString address = directoryEdit->text().trimmed();
    std::string directoryHost;
    int directoryPort = kDefaultDirectoryPort;
    // An empty address is allowed and saves an empty host with the default port.
    if (!address.isEmpty() && !splitHostPort(address.toStdString(), directoryHost, directoryPort)) {
        infoBox("The directory service's address is not valid (HOST or HOST:PORT).");
        return;
    }
    const bool tls = requireTlsBox->isChecked();
    const QString language = languageBox->currentData().toString();
    const bool autoScaling = autoScalingBox->isChecked();
    const int quality = qualityBox->currentData().toInt();
    // A colour value the box cannot show (64, 8, 4, full colour) stays unless the box changed.
    int color = main_->colorSetting;
    // Trace: a stored 64 shows unchecked, and if the box is left alone 64 is saved. Checking it
    // saves 256. A stored 256 that is unchecked saves 0.
    if (colors256Box->isChecked() != shown256_) color = colors256Box->isChecked() ? 256 : 0;
    // The && chain stops at the first failed write; writes made before it stay.
    const bool written =
        writeSetting("Repeater", repeaterEdit->text()) &&
        writeSetting("RepeaterKey", encodeRepeaterKey(key.toStdString(), cipher_)) &&
        writeSetting("AutoScaling", autoScaling ? 1 : 0) && writeSetting("Color", color) &&
        writeSetting("Quality", quality) &&
        writeSetting("Host", QString::fromStdString(directoryHost)) &&
        writeSetting("Port", directoryPort) && writeSetting("RequireTLS", tls ? 1 : 0) &&
        writeSetting("Language", language);
    if (!written) {
        infoBox("The settings could not be saved.");
        return;
    }
    // The MainWindow is changed only after every write succeeded.
    main_->autoScaling = autoScaling;
    main_->colorSetting = color;
    main_->qualitySetting = quality;
    main_->ownRepeater = repeater;
    main_->ownRepeaterKey = key.toStdString();
    // The address is compared as trimmed text, so only a real change triggers the reconnect.
    if (address != directoryAddress) {
        directoryAddress = address;
        if (directoryChanged) directoryChanged(directoryHost, directoryPort);
    }
    if (tls != requireTls) {
        requireTls = tls;
        if (requireTlsChanged) requireTlsChanged(tls);
    }
    if (language != languageSetting) {
        languageSetting = language;
        main_->setLanguage(languageFor(language));
    }
    accept();
}
