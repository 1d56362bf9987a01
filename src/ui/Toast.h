#pragma once
// A transient message box over a window: fades in, stays for the display time, fades out.
#include <QLabel>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QTimer;

class Toast : public QLabel {
    Q_OBJECT
public:
    // The toast lives inside window and centres itself there.
    explicit Toast(QWidget* window);

    static constexpr int kFadeInMs = 300;
    static constexpr int kFadeOutMs = 300;
    static constexpr int kDefaultDisplayMs = 2000;
    static constexpr double kOpacity = 0.9;

    void setDisplayTime(int ms) { displayMs_ = ms; }
    int displayTime() const { return displayMs_; }
    // Shows text, replacing a toast on screen and restarting its display time.
    void showText(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    void fadeOut();

    int displayMs_ = kDefaultDisplayMs;
    QGraphicsOpacityEffect* effect_;
    QPropertyAnimation* fade_;
    QTimer* hold_;
};

// Shows text on the toast for duration ms, unless the application is shutting down. UI thread.
void showToastMessage(Toast* toast, const QString& text, int duration = Toast::kDefaultDisplayMs);
