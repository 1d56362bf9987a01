/*
 * Builds the main window's drop-down menu and shows it over the window. The constructor creates
 * the four items in the list and hooks item clicks. open() places the frame under the menu button,
 * sized to the items not hidden, and shows it over a shade that covers the whole window. The
 * shade's event filter and a click on any item both lead to close(). An item click ends in one of
 * four signals, sent only after the menu has closed.
 */
#include "directory/MainMenu.h"

#include <QEvent>
#include <QFrame>
#include <QLayout>
#include <QListWidget>
#include <algorithm>

MainMenu::MainMenu(QWidget* window, QWidget* row, QWidget* button, QFrame* frame, QListWidget* list,
                   QWidget* shade, bool userSide)
    : QObject(window),
      window_(window),
      row_(row),
      button_(button),
      frame_(frame),
      list_(list),
      shade_(shade) {
    // The user side's items are 44 pixels high and the admin side's 50. open() adds these heights
    // up to size the frame.
    const int itemHeight = userSide ? 44 : 50;
    // Each item is made with the list as its parent and keeps its name under Qt::UserRole. Its
    // height is fixed here, so open() can sum the size hints.
    auto item = [this, itemHeight](const char* name, const char* text) {
        auto* it = new QListWidgetItem(QString::fromUtf8(text), list_);
        it->setData(Qt::UserRole, QString::fromUtf8(name));
        it->setSizeHint(QSize(0, itemHeight));
        return it;
    };
    settingsItem = item("settingsItem", "Settings");
    reportsItem = item("reportsItem", "Reports");
    installServiceItem = item("installServiceItem", "Install service for admin rights (avoid UAC)");
    useServiceItem = item("useServiceItem", "Use the vnc service instead of the vnc app");
    // Only this item has a check box, and it starts unchecked.
    useServiceItem->setFlags(useServiceItem->flags() | Qt::ItemIsUserCheckable);
    useServiceItem->setCheckState(Qt::Unchecked);
    // The frame is as high as its items, so none is scrolled out of sight.
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Mouse presses on the shade come to eventFilter(), which closes the menu.
    shade_->installEventFilter(this);
    connect(list_, &QListWidget::itemClicked, this, &MainMenu::onItemClicked);
}

// Hidden items do not count, so with all four hidden this is false.
bool MainMenu::hasItems() const {
    for (int i = 0; i < list_->count(); i++)
        if (!list_->item(i)->isHidden()) return true;
    return false;
}

bool MainMenu::isOpen() const {
    return !frame_->isHidden();
}

void MainMenu::toggle() {
    if (isOpen())
        close();
    else
        open();
}

void MainMenu::open() {
    const QMargins m = row_->contentsMargins();
    // The width is the window's less 40 and the row's side margins, at most 280. For a 300-wide
    // window with no margins, w is min(260, 280) = 260 and x is 300 - 260 - 0 - 12 = 28.
    int w = window_->width() - 40 - m.left() - m.right();
    w = std::min(w, 280);
    const int x = window_->width() - w - m.right() - 12;
    // The top is the button's bottom edge in window coordinates, plus the top margin of the
    // window's layout.
    const int y = button_->height() + button_->mapTo(window_, QPoint(0, 0)).y() +
                  window_->layout()->contentsMargins().top();
    // For example, two visible user-side items give 88 pixels, before the list and frame borders
    // and the frame layout's margins are added.
    int h = 0;
    for (int i = 0; i < list_->count(); i++)
        if (!list_->item(i)->isHidden()) h += list_->item(i)->sizeHint().height();
    const QMargins fm = frame_->layout() ? frame_->layout()->contentsMargins() : QMargins();
    h += 2 * list_->frameWidth() + 2 * frame_->frameWidth() + fm.top() + fm.bottom();
    // Only a window too low for every item scrolls.
    h = std::min(h, window_->height() - y);
    // The frame is at least 48 high, even when the window leaves less room below the button.
    frame_->setGeometry(x, y, w, std::max(h, 48));
    list_->clearSelection();
    // The shade covers the whole window and is raised first, then the frame is raised above it. A
    // click on an item reaches the list, and a click anywhere else hits the shade.
    shade_->setGeometry(window_->rect());
    list_->show();
    shade_->show();
    shade_->raise();
    frame_->show();
    frame_->raise();
}

void MainMenu::close() {
    // The shade is hidden every time; the frame is hidden only when it shows.
    shade_->hide();
    if (isOpen()) frame_->hide();
}

bool MainMenu::eventFilter(QObject* watched, QEvent* e) {
    if (watched == shade_ && e->type() == QEvent::MouseButtonPress) {
        close();
        // The press is consumed, so it does not reach the widget under the shade.
        return true;
    }
    return QObject::eventFilter(watched, e);
}

void MainMenu::onItemClicked(QListWidgetItem* item) {
    // The menu closes before the signal, so whatever the signal opens finds it closed.
    close();
    if (item == settingsItem)
        emit settingsChosen();
    else if (item == reportsItem)
        emit reportsChosen();
    else if (item == installServiceItem)
        emit installServiceChosen();
    else if (item == useServiceItem)
        emit useServiceChosen();
}
