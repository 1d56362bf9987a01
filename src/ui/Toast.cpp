/*
 * Shows a transient label centred over its parent window. showText sizes and places it, fades its
 * opacity up over kFadeInMs and starts a single-shot timer of displayMs_. When that timer fires,
 * fadeOut fades the label down and hides it once the fade ends. Both fades reuse one animation on
 * an opacity effect and start from the current opacity, so a new message takes over from a fading
 * one without a jump. The label ignores mouse events and is centred again when the parent resizes.
 */
#include "ui/Toast.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QTimer>

#include "ui/UiUtils.h"

Toast::Toast(QWidget* window) : QLabel(window) {
    setObjectName(QStringLiteral("Toast"));
    setAlignment(Qt::AlignCenter);
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral(
        "QLabel { color: white; background-color: dimgrey; border: none; padding: 0px; }"));
    resize(100, 40);
    effect_ = new QGraphicsOpacityEffect(this);
    effect_->setOpacity(0.0);
    setGraphicsEffect(effect_);
    fade_ = new QPropertyAnimation(effect_, "opacity", this);
    hold_ = new QTimer(this);
    hold_->setSingleShot(true);
    connect(hold_, &QTimer::timeout, this, &Toast::fadeOut);
    if (window) window->installEventFilter(this);
    hide();
}

void Toast::showText(const QString& text) {
    setText(text);
    place();
    fade_->stop();
    // Removes a hide connected by fadeOut; otherwise the finished signal of the new fade-in would
    // hide the new text.
    disconnect(fade_, nullptr, this, nullptr);  // drop a pending hide
    fade_->setDuration(kFadeInMs);
    fade_->setStartValue(effect_->opacity());
    fade_->setEndValue(kOpacity);
    show();
    raise();
    fade_->start();
    hold_->start(std::max(displayMs_, 0));
}

void Toast::place() {
    // The height comes from the count of newlines, with at least one: text with no newline or one
    // newline is 40 px high, text with two is 60 px.
    int lines = std::max(1, int(text().count(QLatin1Char('\n'))));
    int h = 20 * lines + 20;
    int w = fontMetrics().boundingRect(QRect(), Qt::AlignCenter, text()).width() + 20;
    resize(w, h);
    if (QWidget* p = parentWidget()) move((p->width() - w) / 2, (p->height() - h) / 2);
}

void Toast::fadeOut() {
    fade_->stop();
    fade_->setDuration(kFadeOutMs);
    fade_->setStartValue(effect_->opacity());
    fade_->setEndValue(0.0);
    // The single-shot connection removes itself after the first finished signal, so later fade-ins
    // do not hide the label.
    connect(fade_, &QPropertyAnimation::finished, this, &QWidget::hide, Qt::SingleShotConnection);
    fade_->start();
}

bool Toast::eventFilter(QObject* watched, QEvent* event) {
    // Re-placing only while visible, since showText places the label anew each time anyway.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
    return QLabel::eventFilter(watched, event);
}

void showToastMessage(Toast* toast, const QString& text, int duration) {
    if (!toast || appShuttingDown()) return;
    toast->setDisplayTime(duration);
    toast->showText(text);
}
