#include "ui/StatusWindow.h"

#include <QCloseEvent>

#include "common/Log.h"
#include "ui/AniIndicator.h"
#include "ui_StatusWindow.h"

StatusWindow::StatusWindow(QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::StatusWindow) {
    ui->setupUi(this);
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(300, 240);
    ui->lblStatus->clear();
    connect(ui->btnCancel, &QPushButton::clicked, this, &StatusWindow::btnCancelClick);
    ui->Layout2->installEventFilter(this);
    move(3, 3);
}

StatusWindow::~StatusWindow() {
    delete ui;
    logLine('d', "StatusWindow", "destroyed");
}

QWidget* StatusWindow::Layout1() const {
    return ui->Layout1;
}
QWidget* StatusWindow::Layout2() const {
    return ui->Layout2;
}
QWidget* StatusWindow::Layout3() const {
    return ui->Layout3;
}
QLabel* StatusWindow::lblWait() const {
    return ui->lblWait;
}
QLabel* StatusWindow::lblStatus() const {
    return ui->lblStatus;
}
QPushButton* StatusWindow::btnCancel() const {
    return ui->btnCancel;
}
AniIndicator* StatusWindow::AniIndicator1() const {
    return ui->AniIndicator1;
}

void StatusWindow::showEvent(QShowEvent* e) {
    const int h = height();
    ui->Layout1->setFixedHeight(std::max(ui->Layout1->minimumHeight(), h / 4));
    ui->Layout3->setFixedHeight(std::max(ui->Layout3->minimumHeight(), h / 5));
    // Cancel sits in the middle of the bottom bar.
    QMargins m = ui->layout3Box->contentsMargins();
    int side = std::max(0, (width() - ui->btnCancel->width()) / 2);
    ui->layout3Box->setContentsMargins(side, m.top(), side, m.bottom());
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

void StatusWindow::Animation(bool start) {
    AniIndicator* ani = ui->AniIndicator1;
    if (!ani) return;
    ani->setEnabled(start);
    ani->setVisible(start);
}

void StatusWindow::Ani2Left() {
    aniLeft_ = true;
    placeIndicator();
}

void StatusWindow::Ani2Top() {
    aniTop_ = true;
    placeIndicator();
}

void StatusWindow::placeIndicator() {
    AniIndicator* ani = ui->AniIndicator1;
    QWidget* area = ui->Layout2;
    int x = aniLeft_ ? 5 : (area->width() - ani->width()) / 2;
    int y = aniTop_ ? 0 : (area->height() - ani->height()) / 2;
    ani->move(x, y);
    ani->raise();
}

bool StatusWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched == ui->Layout2 && e->type() == QEvent::Resize) placeIndicator();
    return QWidget::eventFilter(watched, e);
}
