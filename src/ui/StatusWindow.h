#pragma once
// The small "Connecting..." window a session shows while its connection is being set up.
#include <QWidget>
#include <atomic>

class QLabel;
class QPushButton;
class BusyIndicator;
namespace Ui {
class StatusWindow;
}

class StatusWindow : public QWidget {
    Q_OBJECT
public:
    explicit StatusWindow(QWidget* parent = nullptr);
    ~StatusWindow() override;

    // Polled by the session driver.
    std::atomic<bool> closed{false};      // closed by any means
    std::atomic<bool> aborted{false};     // the user pressed Cancel
    std::atomic<bool> showAborted{true};  // the driver clears it once an abort is not news

    QWidget* waitArea() const;
    QWidget* statusArea() const;
    QWidget* buttonBar() const;
    QLabel* lblWait() const;
    QLabel* lblStatus() const;
    QPushButton* btnCancel() const;
    BusyIndicator* busyIndicator() const;

    // Spins and shows the indicator, or stops and hides it.
    void animation(bool start);
    // Replaces the wait line (the first) with title and turns Cancel into Close.
    void showFailed(const QString& title);
    void moveIndicatorLeft();
    void moveIndicatorTop();

public slots:
    void btnCancelClick();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void placeIndicator();

    Ui::StatusWindow* ui_;
    bool indicatorLeft_ = false;
    bool indicatorTop_ = false;
};
