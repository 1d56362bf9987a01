// A long error in the status window wraps inside it instead of running over both edges.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "ui/StatusWindow.h"

TEST(StatusWindowText, LongErrorWrapsWithinTheWindow) {
    StatusWindow w;
    w.show();
    w.lblWait()->setText("VNC connection failed!");
    w.lblStatus()->setText(
        "Cannot connect to 127.0.0.1:5962: Connection refused (the server does not listen there)");
    QApplication::processEvents();
    QLabel* s = w.lblStatus();
    EXPECT_TRUE(s->wordWrap());
    // The text fits the label's width and the height it gets.
    const int width = s->contentsRect().width();
    EXPECT_LE(width, w.width());
    const QRect needed = s->fontMetrics().boundingRect(
        QRect(0, 0, width, 10000), Qt::TextWordWrap | Qt::AlignCenter, s->text());
    EXPECT_LE(needed.width(), width);
    EXPECT_LE(needed.height(), s->contentsRect().height());
}
