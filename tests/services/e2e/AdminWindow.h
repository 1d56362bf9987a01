#pragma once
// The admin's main window on a test's directory, in full colour: its own repeater is the
// directory's under another name ("localhost"), with the colour setting for it, so that the
// picture compares pixel for pixel. Directory errors fail the test; the viewers it opens are
// kept and connected.
#include <gtest/gtest.h>

#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "directory/DirectoryClient.h"
#include "directory/DirectoryClientLink.h"
#include "directory/MainWindow.h"
#include "viewer/gui/ViewerWindow.h"

struct AdminWindow {
    explicit AdminWindow(const DirectoryConfig& cfg) : link(dir) {
        DirectoryErrorUi ui;
        ui.networkErrorBox = [](const QString& t) { ADD_FAILURE() << t.toStdString(); };
        ui.ioError = [](const QString& k, const QString& t) {
            ADD_FAILURE() << (k + ": " + t).toStdString();
        };
        dir.configure(cfg);
        dir.setErrorUi(ui);
        window = std::make_unique<MainWindow>(&link, false, prg.path());
        window->infoBox = [this](const QString& t) { boxes << t; };
        window->endApplication = [] {};
        window->osVersion = "L0606";
        window->computerName = "ADMIN-PC";
        window->ownRepeater = "localhost";
        window->colorSetting = 24;
        window->connectViewer = [this](ViewerWindow* v) {
            viewers.emplace_back(v);
            v->connectSession();
        };
    }
    ~AdminWindow() {
        window.reset();
        dir.shutdown();
    }

    DirectoryClient dir;
    DirectoryClientLink link;
    QTemporaryDir prg;
    QStringList boxes;  // the texts of its information boxes
    std::vector<QPointer<ViewerWindow>> viewers;
    std::unique_ptr<MainWindow> window;
};
