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

    // Validates and saves (the OK button); the window stays open when something is rejected.
    void saveSettings();

    static constexpr int kKeyMin = 16, kKeyMax = 64;

    // Information box (tests replace it).
    std::function<void(const QString&)> infoBox;
    // Writes one value to the settings store; false when it cannot.
    std::function<bool(const QString& name, const QVariant& value)> writeSetting;

    QWidget* titleBar = nullptr;
    QLabel* repeaterLabel = nullptr;
    QLabel* keyLabel = nullptr;
    QLineEdit* repeaterEdit = nullptr;
    QLineEdit* keyEdit = nullptr;
    QCheckBox* autoScalingBox = nullptr;
    QCheckBox* colors256Box = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // Fills the fields from the main window.
    void fillFields();

    Ui::SettingsWindow* ui_;
    MainWindow* main_;
    dirproto::CipherParams cipher_;
    // The 256-colour box as it was shown: the colour value is only changed when the box is.
    bool shown256_ = false;
};
