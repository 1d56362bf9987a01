#pragma once
// The main window's drop-down menu: a list of items in a frame under the menu button, over a
// shade that covers the window. A click on the shade closes it, and so does choosing an item.
#include <QObject>

class QFrame;
class QListWidget;
class QListWidgetItem;
class QWidget;

class MainMenu : public QObject {
    Q_OBJECT
public:
    // The widgets are the window's (its children): button the menu opens under, row the top row
    // that holds it. The admin side's menu has two taller items in a frame of fixed height.
    MainMenu(QWidget* window, QWidget* row, QWidget* button, QFrame* frame, QListWidget* list,
             QWidget* shade, bool userSide);

    // Opens the menu, or closes it when it is open (the menu button).
    void toggle();
    void close();
    bool isOpen() const;
    // Some item is offered (the button is hidden otherwise).
    bool hasItems() const;

    QListWidgetItem* settingsItem = nullptr;
    QListWidgetItem* reportsItem = nullptr;
    QListWidgetItem* installServiceItem = nullptr;
    QListWidgetItem* useServiceItem = nullptr;

signals:
    void settingsChosen();
    void reportsChosen();
    void installServiceChosen();
    void useServiceChosen();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void open();
    void onItemClicked(QListWidgetItem* item);

    QWidget* window_;
    QWidget* row_;
    QWidget* button_;
    QFrame* frame_;
    QListWidget* list_;
    QWidget* shade_;
};
