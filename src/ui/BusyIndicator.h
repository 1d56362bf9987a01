#pragma once
// A circular activity indicator: an arc that turns while the widget is enabled and visible.
#include <QWidget>

class QTimer;

class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget* parent = nullptr);
    bool isSpinning() const;
    QSize sizeHint() const override { return {50, 50}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void updateTimer();
    QTimer* timer_;
    int angle_ = 0;
};
