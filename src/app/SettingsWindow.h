#pragma once
// The admin side's settings: the own repeater and its key, automatic scaling, 256 colours, the
// JPEG quality, the directory service's address and the language.
// Reads the main window's fields when shown; on OK checks the key and the repeater and writes
// the fields and the settings store.
#include <QDialog>
#include <QVariant>
#include <functional>

#include "directory/proto/DirectoryProto.h"

class QLineEdit;
class QCheckBox;
class QComboBox;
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
    // The directory service's address as set (Host and Port; empty: automatic) and the Language
    // setting (empty: the system's); the window shows them and keeps them current.
    QString directoryAddress;
    QString languageSetting;
    // Called after OK with a changed address: the next request goes there (empty host: automatic).
    std::function<void(const std::string& host, int port)> directoryChanged;
    // The RequireTLS setting as set; the window shows it and keeps it current.
    bool requireTls = false;
    // Called after OK with a changed RequireTLS: the next connection follows it.
    std::function<void(bool on)> requireTlsChanged;
    // Writes one value to the settings store; false when it cannot.
    std::function<bool(const QString& name, const QVariant& value)> writeSetting;

    QWidget* titleBar = nullptr;
    QLabel* repeaterLabel = nullptr;
    QLabel* keyLabel = nullptr;
    QLineEdit* repeaterEdit = nullptr;
    QLineEdit* keyEdit = nullptr;
    QCheckBox* autoScalingBox = nullptr;
    QCheckBox* colors256Box = nullptr;
    QComboBox* qualityBox = nullptr;
    QLineEdit* directoryEdit = nullptr;
    QCheckBox* requireTlsBox = nullptr;
    QComboBox* languageBox = nullptr;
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
