/*
 * Shows a fixed 300 by 240 window built from a designer form and tells a polling session driver
 * what happened through atomic flags. Cancel sets aborted and closes the window, and a close by
 * any means sets closed. showEvent sizes the wait area and the button bar from the window height
 * and centres Cancel. The busy indicator is placed inside the status area, either centred or
 * pinned left or top, and an event filter places it again whenever that area resizes.
 */
#include "ui/StatusWindow.h"

#include <QCloseEvent>

#include "common/Log.h"
#include "ui/BusyIndicator.h"
#include "ui/UiUtils.h"
#include "ui_StatusWindow.h"

StatusWindow::StatusWindow(QWidget* parent)
    : QWidget(parent, Qt::Window), ui_(new Ui::StatusWindow) {
    ui_->setupUi(this);
    showTextsPlain(this);
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(300, 240);
    ui_->lblStatus->clear();
    connect(ui_->btnCancel, &QPushButton::clicked, this, &StatusWindow::btnCancelClick);
    ui_->statusArea->installEventFilter(this);
    move(3, 3);
}

StatusWindow::~StatusWindow() {
    delete ui_;
    logLine('d', "StatusWindow", "destroyed");
}

QWidget* StatusWindow::waitArea() const {
    return ui_->waitArea;
}
QWidget* StatusWindow::statusArea() const {
    return ui_->statusArea;
}
QWidget* StatusWindow::buttonBar() const {
    return ui_->buttonBar;
}
QLabel* StatusWindow::lblWait() const {
    return ui_->lblWait;
}
QLabel* StatusWindow::lblStatus() const {
    return ui_->lblStatus;
}
QPushButton* StatusWindow::btnCancel() const {
    return ui_->btnCancel;
}
BusyIndicator* StatusWindow::busyIndicator() const {
    return ui_->busyIndicator;
}

void StatusWindow::showEvent(QShowEvent* e) {
    const int h = height();
    // Each band gets a share of the window height but never less than its form minimum: at 240 px
    // that is 60 for the wait area and 48 for the bar.
    ui_->waitArea->setFixedHeight(std::max(ui_->waitArea->minimumHeight(), h / 4));
    ui_->buttonBar->setFixedHeight(std::max(ui_->buttonBar->minimumHeight(), h / 5));
    // Cancel sits in the middle of the bottom bar.
    QMargins m = ui_->buttonBarBox->contentsMargins();
    // Equal side margins centre the button; they are clamped at zero when the button is wider than
    // the window.
    int side = std::max(0, (width() - ui_->btnCancel->width()) / 2);
    ui_->buttonBarBox->setContentsMargins(side, m.top(), side, m.bottom());
    QWidget::showEvent(e);
    placeIndicator();
}

void StatusWindow::btnCancelClick() {
    aborted = true;
    close();
}

void StatusWindow::closeEvent(QCloseEvent* e) {
    closed = true;
    QWidget::closeEvent(e);
}

void StatusWindow::showFailed(const QString& title) {
    QStringList lines = ui_->lblWait->text().split('\n');
    // Only the first line is replaced and the later ones are kept; an empty text still splits into
    // one element, so lines[0] exists.
    lines[0] = title;
    ui_->lblWait->setText(lines.join('\n'));
    ui_->btnCancel->setText(QStringLiteral("Close"));
    animation(false);
}

void StatusWindow::animation(bool start) {
    BusyIndicator* ani = ui_->busyIndicator;
    if (!ani) return;
    ani->setEnabled(start);
    ani->setVisible(start);
}

void StatusWindow::moveIndicatorLeft() {
    indicatorLeft_ = true;
    placeIndicator();
}

void StatusWindow::moveIndicatorTop() {
    indicatorTop_ = true;
    placeIndicator();
}

void StatusWindow::placeIndicator() {
    BusyIndicator* ani = ui_->busyIndicator;
    QWidget* area = ui_->statusArea;
    // The left placement uses a 5 px inset, while centring uses the area's current size, e.g. a 50
    // px indicator in a 300 px area sits at x 125.
    int x = indicatorLeft_ ? 5 : (area->width() - ani->width()) / 2;
    int y = indicatorTop_ ? 0 : (area->height() - ani->height()) / 2;
    ani->move(x, y);
    ani->raise();
}

bool StatusWindow::eventFilter(QObject* watched, QEvent* e) {
    // The filter only observes: the event is not consumed, so statusArea still gets its resize.
    if (watched == ui_->statusArea && e->type() == QEvent::Resize) placeIndicator();
    return QWidget::eventFilter(watched, e);
}
