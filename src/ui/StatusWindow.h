#pragma once
// The small "Connecting..." window a session shows while its connection is being set up.
#include <QWidget>
#include <atomic>

class QLabel;
class QPushButton;
class AniIndicator;
namespace Ui {
class StatusWindow;
}

class StatusWindow : public QWidget {
    Q_OBJECT
public:
    explicit StatusWindow(QWidget* parent = nullptr);
    ~StatusWindow() override;

    // Polled by the session driver.
    std::atomic<bool> closed{false};       // closed by any means
    std::atomic<bool> aborted{false};      // the user pressed Cancel
    std::atomic<bool> show_aborted{true};  // the driver clears it once an abort is not news

    QWidget* Layout1() const;
    QWidget* Layout2() const;
    QWidget* Layout3() const;
    QLabel* lblWait() const;
    QLabel* lblStatus() const;
    QPushButton* btnCancel() const;
    AniIndicator* AniIndicator1() const;

    // Spins and shows the indicator, or stops and hides it.
    void Animation(bool start);
    void Ani2Left();
    void Ani2Top();

public slots:
    void btnCancelClick();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void placeIndicator();

    Ui::StatusWindow* ui;
    bool aniLeft_ = false;
    bool aniTop_ = false;
};
