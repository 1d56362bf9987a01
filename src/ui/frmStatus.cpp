/*
 * A fixed-size status window with a wait label, a status text, a Cancel button and an animated
 * indicator in the middle band. Cancel sets aborted and closes the window. Any close sets closed,
 * so callers can poll both flags. The indicator is placed again on show, whenever the middle area
 * resizes, and when Ani2Left or Ani2Top pin it. Nothing in this class clears either pin.
 */
#include "ui/frmStatus.h"

#include <QCloseEvent>

#include "common/Log.h"
#include "ui/AniIndicator.h"
#include "ui_frmStatus.h"

TfrmStatus::TfrmStatus(QWidget* parent) : QWidget(parent, Qt::Window), ui(new Ui::frmStatus) {
    ui->setupUi(this);
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(300, 240);
    ui->lblStatus->clear();
    connect(ui->btnCancel, &QPushButton::clicked, this, &TfrmStatus::btnCancelClick);
    // Re-centring on every resize of the middle area keeps the indicator placed after layout
    // changes.
    ui->Layout2->installEventFilter(this);
    move(3, 3);
}

TfrmStatus::~TfrmStatus() {
    delete ui;
    LogLine('d', "StatusWindow", "destroyed");
}

QWidget* TfrmStatus::Layout1() const {
    return ui->Layout1;
}
QWidget* TfrmStatus::Layout2() const {
    return ui->Layout2;
}
QWidget* TfrmStatus::Layout3() const {
    return ui->Layout3;
}
QLabel* TfrmStatus::lblWait() const {
    return ui->lblWait;
}
QLabel* TfrmStatus::lblStatus() const {
    return ui->lblStatus;
}
QPushButton* TfrmStatus::btnCancel() const {
    return ui->btnCancel;
}
AniIndicator* TfrmStatus::AniIndicator1() const {
    return ui->AniIndicator1;
}

void TfrmStatus::showEvent(QShowEvent* e) {
    const int h = height();
    // At the fixed height of 240, the top band gets 60 and the bottom band 48, unless their
    // minimum heights are larger.
    ui->Layout1->setFixedHeight(std::max(ui->Layout1->minimumHeight(), h / 4));
    ui->Layout3->setFixedHeight(std::max(ui->Layout3->minimumHeight(), h / 5));
    // Cancel sits in the middle of the bottom bar.
    QMargins m = ui->layout3Box->contentsMargins();
    // Example: an 80-wide button in the 300-wide window gets margins of 110 on each side.
    int side = std::max(0, (width() - ui->btnCancel->width()) / 2);
    ui->layout3Box->setContentsMargins(side, m.top(), side, m.bottom());
    QWidget::showEvent(e);
    // Runs after the base showEvent, so the sizes set above are in effect.
    placeIndicator();
}

void TfrmStatus::btnCancelClick() {
    aborted = true;
    close();
}

void TfrmStatus::closeEvent(QCloseEvent* e) {
    closed = true;
    QWidget::closeEvent(e);
}

void TfrmStatus::Animation(bool start) {
    AniIndicator* ani = ui->AniIndicator1;
    if (!ani) return;
    ani->setEnabled(start);
    ani->setVisible(start);
}

void TfrmStatus::Ani2Left() {
    aniLeft_ = true;
    placeIndicator();
}

void TfrmStatus::Ani2Top() {
    aniTop_ = true;
    placeIndicator();
}

void TfrmStatus::placeIndicator() {
    AniIndicator* ani = ui->AniIndicator1;
    QWidget* area = ui->Layout2;
    int x = aniLeft_ ? 5 : (area->width() - ani->width()) / 2;
    int y = aniTop_ ? 0 : (area->height() - ani->height()) / 2;
    ani->move(x, y);
    ani->raise();
}

bool TfrmStatus::eventFilter(QObject* watched, QEvent* e) {
    if (watched == ui->Layout2 && e->type() == QEvent::Resize) placeIndicator();
    return QWidget::eventFilter(watched, e);
}
