// The "Connecting..." window: its controls, bar heights, flags and indicator.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>

#include "ui/BusyIndicator.h"
#include "ui/StatusWindow.h"

// Checks the state a window has before it is ever shown: fixed size and position, the three flags,
// the named children, and the texts, alignment and sizes they start with.
TEST(StatusWindow, ControlsAndTextsAtCreation) {
    StatusWindow w;
    EXPECT_EQ(w.objectName(), QStringLiteral("StatusWindow"));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Connecting..."));
    EXPECT_EQ(w.size(), QSize(300, 240));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());  // fixed border
    EXPECT_EQ(w.pos(), QPoint(3, 3));
    // closed and aborted start false while showAborted starts true; the Cancel and close tests
    // below show how the first two get set.
    EXPECT_FALSE(w.closed);
    EXPECT_FALSE(w.aborted);
    EXPECT_TRUE(w.showAborted);

    // Found by their names, as the session driver's code and these tests refer to them.
    auto* lblWait = w.findChild<QLabel*>(QStringLiteral("lblWait"));
    auto* lblStatus = w.findChild<QLabel*>(QStringLiteral("lblStatus"));
    auto* btnCancel = w.findChild<QPushButton*>(QStringLiteral("btnCancel"));
    // Asserted rather than expected, so a missing child stops the test before the dereferences
    // below can hit a null pointer.
    ASSERT_TRUE(lblWait && lblStatus && btnCancel);
    ASSERT_TRUE(w.findChild<BusyIndicator*>(QStringLiteral("busyIndicator")));
    for (const char* name : {"waitArea", "statusArea", "buttonBar"})
        EXPECT_TRUE(w.findChild<QWidget*>(QString::fromLatin1(name))) << name;
    // The accessors must hand back the very objects the name lookup finds.
    EXPECT_EQ(lblWait, w.lblWait());
    EXPECT_EQ(lblStatus, w.lblStatus());

    EXPECT_EQ(lblWait->text(), QStringLiteral("Establishing handshake.   Please wait..."));
    EXPECT_EQ(lblWait->alignment(), Qt::AlignCenter);
    EXPECT_FALSE(lblWait->wordWrap());
    EXPECT_TRUE(lblStatus->text().isEmpty());
    EXPECT_EQ(lblStatus->alignment(), Qt::AlignCenter);
    EXPECT_EQ(lblStatus->font().pointSize(), 14);
    EXPECT_EQ(btnCancel->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(btnCancel->size(), QSize(120, 28));
}

// Geometry is read only after the window is exposed and its layout activated, because sizes are
// not settled before the layout has run.
TEST(StatusWindow, BarHeightsAndCancelPlacementOnShow) {
    StatusWindow w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.layout()->activate();
    // 240 high: the top bar grows to 240 / 4 = 60, the bottom bar keeps 60 (240 / 5 = 48).
    EXPECT_EQ(w.waitArea()->height(), 60);
    EXPECT_EQ(w.buttonBar()->height(), 60);
    // The status area takes what the two bars leave: 240 - 60 - 60 = 120.
    EXPECT_EQ(w.statusArea()->height(), 240 - 120);
    QRect btn = w.btnCancel()->geometry();
    EXPECT_EQ(btn.size(), QSize(120, 28));
    // Cancel is centred across the 300-wide window: (300 - 120) / 2 = 90.
    EXPECT_EQ(btn.left(), (300 - 120) / 2);
    // The top of 16 centres the 28-high button in the 60-high bar: (60 - 28) / 2 = 16.
    EXPECT_EQ(btn.top(), 16);
}

TEST(StatusWindow, CancelSetsAbortedAndClosed) {
    StatusWindow w;
    w.show();
    QTest::mouseClick(w.btnCancel(), Qt::LeftButton);
    EXPECT_TRUE(w.aborted);
    EXPECT_TRUE(w.closed);
    EXPECT_FALSE(w.isVisible());
}

// Closing by other means sets closed but leaves aborted false, so a caller can tell a cancel from
// a plain close.
TEST(StatusWindow, ClosingByTheBorderSetsOnlyClosed) {
    StatusWindow w;
    w.show();
    w.close();
    EXPECT_TRUE(w.closed);
    EXPECT_FALSE(w.aborted);
}

TEST(StatusWindow, IndicatorAnimationAndPlacement) {
    StatusWindow w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    BusyIndicator* ani = w.busyIndicator();
    QWidget* area = w.statusArea();
    EXPECT_TRUE(ani->isVisible());
    EXPECT_TRUE(ani->isSpinning());
    // The indicator's centre is compared with the centre of the status area's own rectangle.
    EXPECT_EQ(ani->geometry().center().x(), area->rect().center().x());
    EXPECT_EQ(ani->geometry().center().y(), area->rect().center().y());

    // animation(false) both hides and stops the indicator; animation(true) must show, enable and
    // restart it.
    w.animation(false);
    EXPECT_FALSE(ani->isVisible());
    EXPECT_FALSE(ani->isSpinning());
    w.animation(true);
    EXPECT_TRUE(ani->isVisible());
    EXPECT_TRUE(ani->isEnabled());
    EXPECT_TRUE(ani->isSpinning());

    // moveIndicatorTop moves it to y 0; moveIndicatorLeft moves it to x 5.
    w.moveIndicatorTop();
    EXPECT_EQ(ani->y(), 0);
    w.moveIndicatorLeft();
    EXPECT_EQ(ani->x(), 5);
}
