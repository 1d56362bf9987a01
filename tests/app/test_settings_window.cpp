// The settings window: the order of its checks with their texts, what it writes to the main
// window and to the store, and the values it leaves alone.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/SettingsWindow.h"
#include "common/Settings.h"
#include "directory/DirectoryConfig.h"
#include "directory/FakeDirectoryLink.h"
#include "directory/MainWindow.h"
#include "directory/proto/DirectoryProto.h"

namespace {

// These texts are compared whole with what infoBox receives, so any change to the window's wording
// must be made here too; kMin to kSemicolon come from the key checks and kNoAnswer from the
// repeater probe.
const QString kMin = "The repeater encryption key minimum length is 16 chars.";
const QString kMax = "The repeater encryption key maximum length is 64 chars.";
const QString kAscii =
    "Valid ASCII chars for repeater encryption key: from(33) \"!\"  to(126) \"~\"";
const QString kSemicolon = "There is an invalid char: \";\" in the repeater encryption key.";
const QString kNoAnswer = "The repeater does not respond. Please check it.";

// Each test gets a fresh main window, settings window and INI file in its own temporary folder, so
// values stored by one test are never seen by another.
class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        main = std::make_unique<MainWindow>(&link, false, dir.path());
        main->setTimersAutomatic(false);
        // Replaced with an empty function, so a call to it during a test has no effect.
        main->endApplication = [] {};
        // The window's writes and readSettings use this path, and the store opened on the next
        // line reads the same file, so the tests see what the window wrote.
        setSettingsFilePath(dir.filePath("pelorin.ini"));
        store = std::make_unique<QSettings>(dir.filePath("pelorin.ini"), QSettings::IniFormat);
        form = std::make_unique<SettingsWindow>(main.get(), dirproto::CipherParams{});
        // Messages are collected instead of shown, so a test can count them and read their texts;
        // each refused OK is expected to add exactly one.
        form->infoBox = [this](const QString& t) { boxes << t; };
        // The fake link answers only for hosts in this map, and the value tells whether the host
        // answers over IPv6 only; any other host, such as dead.example, leads to kNoAnswer.
        link.repeaters["rep.example"] = false;
        link.repeaters["v6only.example"] = true;
    }
    void TearDown() override { setSettingsFilePath(QString()); }
    // sync() writes this object's pending changes and rereads the file, so values written through
    // the window's own handle become visible; keys sit under the Zarnovette group, e.g.
    // stored("Color") reads Zarnovette/Color, and an invalid QVariant means the key was never
    // written.
    QVariant stored(const char* name) {
        store->sync();
        return store->value(QString("Zarnovette/") + name);
    }

    // Members are destroyed in reverse order: form, store and main go before dir and link, so the
    // main window never outlives the link it was given a pointer to, and the INI file is released
    // before its folder is removed.
    FakeDirectoryLink link;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> main;
    std::unique_ptr<QSettings> store;
    std::unique_ptr<SettingsWindow> form;
    QStringList boxes;
};

TEST_F(SettingsWindowTest, LayoutAndFill) {
    main->ownRepeater = "rep.example";
    main->ownRepeaterKey = "0123456789abcdef";
    main->autoScaling = false;
    // 256 ticks the 256-colour box; a value such as 64 leaves it clear, as
    // ColourValueTheBoxCannotShowIsKept shows.
    main->colorSetting = 256;
    form->show();
    EXPECT_EQ(form->windowTitle(), "Settings");
    EXPECT_EQ(form->objectName(), "SettingsWindow");
    EXPECT_TRUE(form->titleBar->isHidden());
    EXPECT_EQ(form->repeaterEdit->text(), "rep.example");
    EXPECT_EQ(form->keyEdit->text(), "0123456789abcdef");
    EXPECT_EQ(form->keyEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form->keyEdit->toolTip(),
              "Encryption key for repeater communication. (16 - 64 chars)");
    EXPECT_FALSE(form->autoScalingBox->isChecked());
    EXPECT_TRUE(form->colors256Box->isChecked());
    EXPECT_EQ(form->autoScalingBox->text(), "Auto scaling screen");
    EXPECT_EQ(form->colors256Box->text(), "256 color");
    EXPECT_EQ(form->okButton->text(), "OK");
    EXPECT_EQ(form->cancelButton->text(), "Cancel");
    // Enter moves on instead of pressing OK.
    QTest::keyClick(form->repeaterEdit, Qt::Key_Return);
    // Return in the repeater field must not accept the dialog: the window stays visible, and no
    // message shows that no check ran.
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(boxes.isEmpty());
}

// One row per case: name becomes the test's suffix, key and repeater are typed into the fields,
// and message is the single text OK must produce.
struct KeyCase {
    const char* name;
    QString key;
    QString repeater;
    QString message;  // empty: accepted
};

class SettingsValidation : public SettingsWindowTest,
                           public ::testing::WithParamInterface<KeyCase> {};

// After OK, an accepted row must have reached both the main window and the INI file; a refused row
// must show exactly one message, keep the window open and leave the file without a Repeater entry.
TEST_P(SettingsValidation, FirstFailingCheckSpeaks) {
    const KeyCase c = GetParam();
    main->ownRepeater = "before.example";
    form->show();
    form->repeaterEdit->setText(c.repeater);
    form->keyEdit->setText(c.key);
    QTest::mouseClick(form->okButton, Qt::LeftButton);
    if (c.message.isEmpty()) {
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join("|").toStdString();
        EXPECT_EQ(form->result(), QDialog::Accepted);
        EXPECT_EQ(main->ownRepeater, c.repeater.toStdString());
        EXPECT_EQ(main->ownRepeaterKey, c.key.toStdString());
        EXPECT_EQ(stored("Repeater").toString(), c.repeater);
        // The key is stored enciphered, so it is compared only after deciphering; an empty key is
        // stored as an empty string.
        const QString enc = stored("RepeaterKey").toString();
        if (c.key.isEmpty())
            EXPECT_TRUE(enc.isEmpty());
        else
            EXPECT_EQ(QString::fromStdString(dirproto::decipher("", enc.toStdString())), c.key);
    } else {
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0], c.message);
        // Still open, input unchanged, nothing saved.
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(form->keyEdit->text(), c.key);
        EXPECT_EQ(main->ownRepeater, "before.example");
        EXPECT_FALSE(stored("Repeater").isValid());
    }
}

// Rows follow the order of the checks: length first (ShortBeforeAscii contains a space yet gets
// kMin, being 3 chars), then the range 33..126 (space 32, tab and é fail), then ";", which lies
// inside that range but is refused on its own, and only then the repeater probe. An empty key with
// an empty repeater is accepted, and 16 and 64 chars are both allowed.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsValidation,
    ::testing::Values(KeyCase{"Empty", "", "", ""}, KeyCase{"Fifteen", QString(15, 'a'), "", kMin},
                      KeyCase{"Sixteen", QString(16, 'a'), "", ""},
                      KeyCase{"SixtyFour", QString(64, '~'), "", ""},
                      // Refused, not cut to 64: the repeater would hold a different key.
                      KeyCase{"SixtyFive", QString(65, 'a'), "", kMax},
                      KeyCase{"Seventy", QString(70, 'a'), "", kMax},
                      KeyCase{"ShortBeforeAscii", "a b", "", kMin},
                      KeyCase{"Space", "0123456789 abcdef", "", kAscii},
                      KeyCase{"NonAscii", QString::fromUtf8("0123456789abcdeé"), "", kAscii},
                      KeyCase{"Tab", "0123456789\tabcdef", "", kAscii},
                      KeyCase{"Semicolon", "0123456789;abcdef", "", kSemicolon},
                      KeyCase{"KeyCheckedBeforeRepeater", "0123456789;abcdef", "dead.example",
                              kSemicolon},
                      KeyCase{"RepeaterSilent", QString(16, 'a'), "dead.example", kNoAnswer},
                      KeyCase{"RepeaterAnswers", QString(16, 'a'), "rep.example", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A colour value the checkbox cannot show survives an OK with the box untouched: 64 shows as
// unticked and is written back as 64, not 0. Only a change to the box rewrites it: ticked gives
// 256, cleared after that gives 0.
TEST_F(SettingsWindowTest, ColourValueTheBoxCannotShowIsKept) {
    main->colorSetting = 64;
    form->show();
    EXPECT_FALSE(form->colors256Box->isChecked());
    form->saveSettings();
    EXPECT_EQ(main->colorSetting, 64);
    EXPECT_EQ(stored("Color").toInt(), 64);

    // Ticking the box gives 256; clearing it then gives full colour (0).
    form->show();
    form->colors256Box->setChecked(true);
    form->saveSettings();
    EXPECT_EQ(main->colorSetting, 256);
    form->show();
    form->colors256Box->setChecked(false);
    // Auto scaling is cleared as well, so the same save also checks that it is stored as the
    // integer 0 and copied to the main window.
    form->autoScalingBox->setChecked(false);
    form->saveSettings();
    EXPECT_EQ(main->colorSetting, 0);
    EXPECT_EQ(stored("Color").toInt(), 0);
    EXPECT_EQ(stored("AutoScaling").toInt(), 0);
    EXPECT_FALSE(main->autoScaling);
}

// The combo holds Automatic plus ten entries, 11 in all, chosen by item data; Automatic is index 0
// and stands for -1, and a stored quality that matches no entry, such as 12, shows as Automatic.
TEST_F(SettingsWindowTest, JpegQuality) {
    form->show();
    EXPECT_EQ(form->qualityBox->currentText(), "Automatic");
    EXPECT_EQ(form->qualityBox->count(), 11);
    form->qualityBox->setCurrentIndex(form->qualityBox->findData(3));
    form->okButton->click();
    EXPECT_EQ(main->qualitySetting, 3);
    EXPECT_EQ(stored("Quality").toInt(), 3);
    // readSettings returns the AppSettings parsed from the same file, so the chosen quality also
    // reaches the start-up path.
    EXPECT_EQ(readSettings().quality, 3);

    // Shown again as stored; back to Automatic gives -1.
    form->show();
    EXPECT_EQ(form->qualityBox->currentData().toInt(), 3);
    form->qualityBox->setCurrentIndex(0);
    form->okButton->click();
    EXPECT_EQ(main->qualitySetting, -1);
    EXPECT_EQ(stored("Quality").toInt(), -1);

    // A value the box cannot show (set by hand in the file) shows as Automatic.
    main->qualitySetting = 12;
    form->show();
    EXPECT_EQ(form->qualityBox->currentText(), "Automatic");
}

// v6only.example answers over IPv6 only in the fake link; saving probes it, shows no message and
// sets repeaterIpv6 on the main window.
TEST_F(SettingsWindowTest, RepeaterAnsweringOverIpv6OnlySetsTheFlag) {
    form->show();
    form->repeaterEdit->setText("v6only.example");
    form->saveSettings();
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(main->repeaterIpv6);
    // repeaterTests records each probed host in order; a single entry means one save probes the
    // repeater exactly once.
    EXPECT_EQ(link.repeaterTests, std::vector<std::string>{"v6only.example"});
}

// Cancel and Escape both close the window without saving: no Repeater entry, the main window's
// repeater still empty, and no probe through the link.
TEST_F(SettingsWindowTest, CancelAndEscapeSaveNothing) {
    form->show();
    form->repeaterEdit->setText("rep.example");
    QTest::mouseClick(form->cancelButton, Qt::LeftButton);
    EXPECT_EQ(form->result(), QDialog::Rejected);
    form->show();
    form->repeaterEdit->setText("rep.example");
    QTest::keyClick(form.get(), Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(main->ownRepeater.empty());
    EXPECT_FALSE(stored("Repeater").isValid());
    EXPECT_TRUE(link.repeaterTests.empty());
}

// writeSetting is the window's path to the store; returning false for every key makes saving fail,
// which must give one message, keep the window open and leave the key out of the main window.
TEST_F(SettingsWindowTest, StoreThatCannotBeWrittenKeepsTheWindowOpen) {
    form->writeSetting = [](const QString&, const QVariant&) { return false; };
    form->show();
    form->keyEdit->setText(QString(16, 'k'));
    form->saveSettings();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0], "The settings could not be saved.");
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(main->ownRepeaterKey.empty());
}

TEST_F(SettingsWindowTest, ReadBackByTheStartUp) {
    form->show();
    form->repeaterEdit->setText("rep.example");
    // "!" and "~" are the ends of the allowed range, 33 and 126, so this key checks that both
    // bounds survive enciphering and decodeRepeaterKey.
    form->keyEdit->setText("!0123456789abcdef~");
    form->colors256Box->setChecked(false);
    form->saveSettings();
    const AppSettings s = readSettings();
    EXPECT_EQ(s.repeater, "rep.example");
    EXPECT_EQ(decodeRepeaterKey(s.repeaterKeyStored), "!0123456789abcdef~");
    EXPECT_EQ(s.color, 0);
}

TEST_F(SettingsWindowTest, DirectoryAddressAndLanguage) {
    std::vector<std::pair<std::string, int>> moved;
    form->directoryChanged = [&](const std::string& host, int port) {
        moved.emplace_back(host, port);
    };
    form->directoryAddress = "dir.example:6000";
    form->show();
    EXPECT_EQ(form->directoryEdit->text(), "dir.example:6000");
    EXPECT_EQ(form->languageBox->currentText(), "Automatic");

    // Each bad address (a space, port 0, a port above 65535, an unclosed bracket) must give the
    // one message, store no Host and leave directoryChanged uncalled.
    for (const char* bad : {"dir example", "dir.example:0", "dir.example:70000", "[::1"}) {
        boxes.clear();
        form->directoryEdit->setText(bad);
        form->okButton->click();
        EXPECT_EQ(boxes, QStringList{"The directory service's address is not valid (HOST or "
                                     "HOST:PORT)."})
            << bad;
        EXPECT_FALSE(stored("Host").isValid()) << bad;
    }
    EXPECT_TRUE(moved.empty());

    // A new address and German: stored, the next request goes there, the window speaks German.
    boxes.clear();
    form->directoryEdit->setText("support.example.net");
    form->languageBox->setCurrentIndex(form->languageBox->findText("Deutsch"));
    form->okButton->click();
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(stored("Host").toString(), "support.example.net");
    // With no port in the address the stored Port is 5555, the default that makeDirectoryConfig
    // also uses.
    EXPECT_EQ(stored("Port").toInt(), 5555);
    EXPECT_EQ(stored("Language").toString(), "DE");
    EXPECT_EQ(moved, (std::vector<std::pair<std::string, int>>{{"support.example.net", 5555}}));
    // Choosing Deutsch retranslates the main window at once, not only this window.
    EXPECT_EQ(main->connectButton->text(), "Verbinden...");
    EXPECT_EQ(readSettings().language, "DE");

    // Unchanged on the next OK; emptied, the service is chosen automatically again.
    form->show();
    form->okButton->click();
    // directoryChanged fires only when the address changes, so an OK with the same text adds
    // nothing to moved.
    EXPECT_EQ(moved.size(), 1u);
    form->show();
    form->directoryEdit->clear();
    form->okButton->click();
    EXPECT_EQ(stored("Host").toString(), "");
    // An empty address reaches directoryChanged as host "" with the default port 5555.
    EXPECT_EQ(moved.back(), (std::pair<std::string, int>{"", 5555}));
}

// "Require TLS": shown as set, stored as RequireTLS, read back at start, and the connection
// told only when it changed.
TEST_F(SettingsWindowTest, RequireTls) {
    // requireTlsChanged records each report, so the vector shows both how often and with which
    // value the connection was told.
    std::vector<bool> told;
    form->requireTlsChanged = [&](bool on) { told.push_back(on); };
    form->show();
    EXPECT_FALSE(form->requireTlsBox->isChecked());
    EXPECT_EQ(form->requireTlsBox->text(), "Require TLS");
    form->requireTlsBox->setChecked(true);
    form->okButton->click();
    EXPECT_EQ(stored("RequireTLS").toInt(), 1);
    EXPECT_TRUE(readSettings().requireTls);
    EXPECT_EQ(told, std::vector<bool>{true});

    form->show();
    EXPECT_TRUE(form->requireTlsBox->isChecked());
    form->okButton->click();
    // The second OK left the box as it was shown, so nothing new was reported.
    EXPECT_EQ(told.size(), 1u);
    form->show();
    form->requireTlsBox->setChecked(false);
    form->okButton->click();
    EXPECT_EQ(stored("RequireTLS").toInt(), 0);
    EXPECT_FALSE(readSettings().requireTls);
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

}  // namespace
