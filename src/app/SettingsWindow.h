#pragma once
// The admin side's settings: the own repeater and its key, automatic scaling and 256 colours.
// Reads the main window's fields when shown; on OK checks the key and the repeater and writes
// the fields and the settings store.
#include <QDialog>
#include <QVariant>
#include <functional>

#include "directory/proto/DirectoryProto.h"

class QLineEdit;
class QCheckBox;
class QPushButton;
class QLabel;
class MainWindow;
namespace Ui {
class SettingsWindow;
}

class SettingsWindow : public QDialog {
    Q_OBJECT
public:
    // cipher: the parameters the stored repeater key is enciphered with.
    SettingsWindow(MainWindow* main, const dirproto::CipherParams& cipher,
                   QWidget* parent = nullptr);
    ~SettingsWindow() override;

    void FormShow();
    // Validates and saves; the window stays open when something is rejected.
    void btnOKClick();
    void btnCancelClick();

    static constexpr int kKeyMin = 16, kKeyMax = 64;

    // Information box (tests replace it).
    std::function<void(const QString&)> infoBox;
    // Writes one value to the settings store; false when it cannot.
    std::function<bool(const QString& name, const QVariant& value)> writeSetting;

    QWidget* Layout0 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    Ui::SettingsWindow* ui;
    MainWindow* main_;
    dirproto::CipherParams cipher_;
    // CheckBox2 as it was shown: the colour value is only changed when the box is.
    bool shown256_ = false;
};
