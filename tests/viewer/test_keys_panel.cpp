// The send-key panel: choosing a key and modifiers, sending, and the history of combinations.
#include <gtest/gtest.h>

#include "InputTestSupport.h"
#include "viewer/gui/KeyMapping.h"
#include "viewer/gui/KeyboardInput.h"
#include "viewer/gui/SendKeyPanel.h"

using namespace inputtest;

namespace {

// Members are built in declaration order, so each one exists before it is handed on: vnc takes
// wire.sink and clock, kbd takes host and vnc, and panel takes host, kbd and vnc. Moving a line
// would pass a reference to an object that is not yet constructed.
class SendKeyPanelTest : public ::testing::Test {
protected:
    // The panel starts out shown (host.panel true), so the tests that check hiding see a real
    // change.
    void SetUp() override {
        panel.init();
        host.panel = true;
    }
    // indexOf gives -1 for a name that is not in the list; ASSERT_GE then reports that name. As a
    // fatal assertion in a helper, it leaves only this helper, not the test.
    void choose(const QString& name) {
        panel.cmbKeysIndex = int(panel.cmbKeysItems.indexOf(name));
        ASSERT_GE(panel.cmbKeysIndex, 0) << name.toStdString();
        panel.cmbKeysChange();
    }
    // A full press of the button is the click followed by the mouse-up: the click sends the key
    // events, and the mouse-up resets the panel and records the history entry.
    void clickSend() {
        panel.btnSendKeyClick();
        panel.btnSendKeyMouseUp();
    }

    Wire wire;
    ManualClock clock;
    VncInput vnc{wire.sink, clock};
    FakeHost host;
    KeyboardInput kbd{host, vnc};
    SendKeyPanel panel{host, kbd, vnc};
};

TEST_F(SendKeyPanelTest, F5WithCtrlAndItsHistoryEntry) {
    // The list opens with an empty entry that means "no key", and it offers no mouse buttons.
    EXPECT_TRUE(panel.cmbKeysItems.front().isEmpty());
    EXPECT_FALSE(panel.cmbKeysItems.contains("Mouse Left"));
    choose("F5");
    EXPECT_EQ(panel.btnSendKeyCaption, "Send");
    panel.cbCtrl = true;

    // The release follows 25 ms after the press; ManualClock counts the wait instead of
    // sleeping.
    auto before = clock.now();
    panel.btnSendKeyClick();
    // Ctrl is pressed and F5 is pressed and released, but Ctrl is not released here, so the wire
    // still reports it as held.
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFFE3), KeyDown(0xFFC2), KeyUp(0xFFC2)}));
    EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(25));
    EXPECT_EQ(wire.rfb.modifiersDown(), kModCtrlL);

    // Only the mouse-up clears the selection, turns the caption to "Hide" and adds the entry,
    // which is the key name plus "Ct" for the Ctrl box.
    panel.btnSendKeyMouseUp();
    EXPECT_EQ(panel.btnSendKeyCaption, "Hide");
    EXPECT_EQ(panel.cmbKeysIndex, -1);
    EXPECT_EQ(panel.cmbKeyHistoryItems, QStringList{"F5 Ct"});
    EXPECT_TRUE(panel.cmbKeyHistoryVisible);
    EXPECT_TRUE(host.panel);  // the panel stays for the next key

    // The same combination again is not listed twice.
    choose("F5");
    clickSend();
    EXPECT_EQ(panel.cmbKeyHistoryItems, QStringList{"F5 Ct"});

    // Picking the entry later restores exactly its boxes and key.
    panel.cbShift = panel.cbAltR = panel.cbSuper = true;
    panel.cbCtrl = false;
    panel.cmbKeyHistoryIndex = 0;
    panel.cmbKeyHistoryChange();
    EXPECT_TRUE(panel.cbCtrl);
    EXPECT_FALSE(panel.cbShift || panel.cbAltL || panel.cbAltR || panel.cbSuper);
    EXPECT_EQ(panel.cmbKeysItems.at(panel.cmbKeysIndex), "F5");
    EXPECT_EQ(panel.btnSendKeyCaption, "Send");
}

TEST_F(SendKeyPanelTest, HistoryEntryNamesEveryCheckedBox) {
    choose("Delete");
    // All five boxes are checked, so the entry lists every abbreviation in this order: Sh Ct AL AR
    // Su.
    panel.cbShift = panel.cbCtrl = panel.cbAltL = panel.cbAltR = panel.cbSuper = true;
    clickSend();
    EXPECT_EQ(panel.cmbKeyHistoryItems, QStringList{"Delete Sh Ct AL AR Su"});
    std::vector<Ev> ev = wire.take();
    ASSERT_GE(ev.size(), 2u);
    // The modifier presses come first, so the key's own press is next to last, just before its
    // release.
    EXPECT_EQ(ev[ev.size() - 2], KeyDown(0xFFFF));
    EXPECT_EQ(wire.rfb.modifiersDown(), 1 | 4 | 16 | 32 | 65536);
}

TEST_F(SendKeyPanelTest, EmptyEntryResetsAndTheButtonThenHides) {
    choose("Tab");
    EXPECT_EQ(panel.btnSendKeyCaption, "Send");
    // Index 0 is the empty entry, which counts as choosing nothing.
    panel.cmbKeysIndex = 0;
    panel.cmbKeysChange();
    EXPECT_EQ(panel.btnSendKeyCaption, "Hide");
    EXPECT_EQ(panel.cmbKeysIndex, -1);
    // No key chosen: the button hides the panel without sending.
    EXPECT_EQ(panel.keySym, 0);
    clickSend();
    EXPECT_FALSE(host.panel);
    EXPECT_TRUE(wire.take().empty());
}

TEST_F(SendKeyPanelTest, TypedCharacterSelectsItsKey) {
    // The typed letter selects the item "Q" but keeps the lower-case keysym. A character with no
    // item clears the selection.
    panel.cmbKeysKeyUp(QChar('q'));
    ASSERT_GE(panel.cmbKeysIndex, 0);
    EXPECT_EQ(panel.cmbKeysItems.at(panel.cmbKeysIndex), "Q");
    EXPECT_EQ(panel.keySym, 'q');
    panel.cmbKeysKeyUp(QChar(0x263A));
    EXPECT_EQ(panel.cmbKeysIndex, -1);
}

TEST_F(SendKeyPanelTest, ShiftRaisesLettersAndCtrlVSendsTheClipboard) {
    choose("V");
    panel.cbShift = true;
    panel.btnSendKeyClick();
    // With Shift checked, the letter goes out as the upper-case keysym.
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFFE1), KeyDown('V'), KeyUp('V')}));

    // Clears the modifiers the fake still records as held from the Shift send, so the Ctrl send
    // starts from a clean state.
    wire.rfb.forgetModifiers();
    host.clipboard = "pasted";
    panel.cbShift = false;
    panel.cbCtrl = true;
    panel.btnSendKeyClick();
    // Ctrl+V first sends the host clipboard as cut text, then the key combination with the
    // lower-case keysym.
    EXPECT_EQ(wire.take(),
              (std::vector<Ev>{Cut("pasted"), KeyDown(0xFFE3), KeyDown('v'), KeyUp('v')}));
}

TEST_F(SendKeyPanelTest, KeyButtons) {
    // A key button sends its press and release at once, with no modifiers. It also drops the key
    // chosen in the list, as the "Hide" caption shows.
    panel.keyButtonClick(vk::F1);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFFBE), KeyUp(0xFFBE)}));
    choose("A");
    panel.keyButtonClick(vk::Escape);
    EXPECT_EQ(wire.take(), (std::vector<Ev>{KeyDown(0xFF1B), KeyUp(0xFF1B)}));
    EXPECT_EQ(panel.btnSendKeyCaption, "Hide");

    // The key buttons send nothing while local input is off or a transfer is running.
    host.localInput = false;
    panel.keyButtonClick(vk::Home);
    host.localInput = true;
    host.transferRunning = true;
    panel.keyButtonClick(vk::Home);
    EXPECT_TRUE(wire.take().empty());
}

TEST_F(SendKeyPanelTest, MenuCommandTogglesThePanel) {
    host.panel = false;
    choose("F5");
    // Opening the panel from the menu leaves it on "Hide" even though F5 was chosen before. With
    // local input off, the menu does not open it.
    panel.mnuSendKeyClick();
    EXPECT_TRUE(host.panel);
    EXPECT_EQ(panel.btnSendKeyCaption, "Hide");
    panel.mnuSendKeyClick();
    EXPECT_FALSE(host.panel);
    host.localInput = false;
    panel.mnuSendKeyClick();
    EXPECT_FALSE(host.panel);
}

}  // namespace
