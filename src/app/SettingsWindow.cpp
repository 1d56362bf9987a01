#include "app/SettingsWindow.h"

#include <QAction>
#include <QKeyEvent>

#include "common/Settings.h"
#include "directory/DirectoryConfig.h"
#include "directory/MainWindow.h"
#include "ui/UiUtils.h"
#include "ui_SettingsWindow.h"

SettingsWindow::SettingsWindow(MainWindow* main, const dirproto::CipherParams& cipher,
                               QWidget* parent)
    : QDialog(parent), ui(new Ui::SettingsWindow), main_(main), cipher_(cipher) {
    ui->setupUi(this);
    Layout0 = ui->Layout0;
    Label1 = ui->Label1;
    Label2 = ui->Label2;
    Edit1 = ui->Edit1;
    Edit2 = ui->Edit2;
    CheckBox1 = ui->CheckBox1;
    CheckBox2 = ui->CheckBox2;
    btnOK = ui->btnOK;
    btnCancel = ui->btnCancel;
    // The title bar is for platforms without one of their own.
    const int titleHeight = Layout0->sizeHint().height();
    Layout0->hide();
    resize(300, 352 - titleHeight);
    infoBox = [](const QString& text) { mb_info(text); };
    writeSetting = [](const QString& name, const QVariant& value) {
        return ::writeSetting(name, value);
    };
    connect(btnOK, &QPushButton::clicked, this, &SettingsWindow::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &SettingsWindow::btnCancelClick);
    auto* closeAction = new QAction("Close", this);
    closeAction->setShortcut(Qt::Key_Escape);
    connect(closeAction, &QAction::triggered, this, &SettingsWindow::btnCancelClick);
    addAction(closeAction);
    Edit1->installEventFilter(this);
    Edit2->installEventFilter(this);
}

SettingsWindow::~SettingsWindow() {
    delete ui;
}

void SettingsWindow::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    FormShow();
}

void SettingsWindow::FormShow() {
    CenterForm(this);
    Edit1->setText(QString::fromStdString(main_->reg_repeater));
    Edit2->setText(QString::fromStdString(main_->reg_rep_key));
    CheckBox1->setChecked(main_->autoscaling);
    shown256_ = main_->vcolor == 256;
    CheckBox2->setChecked(shown256_);
    Edit1->setFocus();
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* e) {
    if ((watched == Edit1 || watched == Edit2) &&
        (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease)) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            // Enter moves on instead of pressing OK.
            if (e->type() == QEvent::KeyRelease)
                (watched == Edit1 ? static_cast<QWidget*>(Edit2) : CheckBox1)->setFocus();
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

void SettingsWindow::btnOKClick() {
    const QString key = Edit2->text();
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
        if (c.unicode() < 33 || c.unicode() > 126) {
            infoBox("Valid ASCII chars for repeater encryption key: from(33) \"!\"  to(126) \"~\"");
            return;
        }
    }
    if (key.contains(';')) {
        infoBox("There is an invalid char: \";\" in the repeater encryption key.");
        return;
    }
    const std::string repeater = Edit1->text().toStdString();
    if (!repeater.empty()) {
        bool ipv6 = false;
        if (!main_->link()->testRepeater(repeater, ipv6)) {
            infoBox("The repeater does not respond. Please check it.");
            return;
        }
        main_->repeater_ipv6 = ipv6;
    }
    const bool autoscale = CheckBox1->isChecked();
    // A colour value the box cannot show (64, 8, 4, full colour) stays unless the box changed.
    int color = main_->vcolor;
    if (CheckBox2->isChecked() != shown256_) color = CheckBox2->isChecked() ? 256 : 0;
    const bool written =
        writeSetting("Repeater", Edit1->text()) &&
        writeSetting("RepeaterKey", EncodeRepeaterKey(key.toStdString(), cipher_)) &&
        writeSetting("AutoScaling", autoscale ? 1 : 0) && writeSetting("Color", color);
    if (!written) {
        infoBox("The settings could not be saved.");
        return;
    }
    main_->autoscaling = autoscale;
    main_->vcolor = color;
    main_->reg_repeater = repeater;
    main_->reg_rep_key = key.toStdString();
    accept();
}

void SettingsWindow::btnCancelClick() {
    reject();
}
