#pragma once
// The main window on a manual clock against a scripted directory connection, with its timers
// driven by the test: what the tests of the window, its admin side and its user side share.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <vector>

#include "FakeDirectoryLink.h"
#include "directory/MainWindow.h"
#include "viewer/gui/ViewerWindow.h"

using namespace std::chrono_literals;

class MainWindowTest : public ::testing::Test {
protected:
    // Builds the window for a role and language, shown, with its timers driven by the test.
    MainWindow& make(bool user, const QString& lang = "EN") {
        w = std::make_unique<MainWindow>(&link, user, dir.path(), clock);
        w->setTimersAutomatic(false);
        w->language = lang;
        w->osVersion = "L0606";
        w->computerName = "OFFICE-PC";
        if (!user) {
            // A key pair made up front keeps the tests free of 2048-bit key generation.
            w->clientAuthPublicKey = "30820122";
            w->clientAuthPrivateKey = "308204A4";
        }
        w->infoBox = [this](const QString& t) { boxes << t; };
        w->endApplication = [this] { ended++; };
        w->connectViewer = [this](ViewerWindow* v) { connected.emplace_back(v); };
        w->openPage = [this](const QString& p) { pages << p; };
        w->offerReconnect = [this](const QString& t, const QString&) {
            boxes << t;
            return false;
        };
        w->confirmClose = [](const QString&) { return true; };
        w->registrationInline = true;
        w->show();
        w->macAddress = "AA-BB-CC-DD-EE-FF";
        return *w;
    }
    // Moves the clock in steps of 500 ms, running the timers that come due.
    void tick(std::chrono::milliseconds d) {
        for (auto left = d; left > 0ms; left -= 500ms) {
            clock.advance(std::min<std::chrono::milliseconds>(500ms, left));
            w->fireDueTimers();
        }
        QCoreApplication::processEvents();
    }
    // First start tick: registration goes out.
    void registerNow() {
        tick(1000ms);
        w->joinRegistration();
    }
    void registerUser(const std::string& number = "123456789") {
        registerNow();
        ASSERT_EQ(link.count("PELORIN_USER_CONNECT_REQ;"), 1);
        link.answer("PELORIN_USER_CONNECT_REQ;OK;" + number);
        tick(500ms);
        ASSERT_EQ(w->connectionNumber, number);
    }
    // Admin side registered with the service's repeater rep.test.
    void registerAdmin() {
        link.autoAnswers["PELORIN_ADMIN_CONNECT_REQ"] = "PELORIN_ADMIN_CONNECT_REQ;OK;rep.test";
        registerNow();
        tick(500ms);
        ASSERT_EQ(w->serviceRepeater, "rep.test");
    }
    // The admin registered, asked for number, and the service said yes: the viewer that opened.
    QPointer<ViewerWindow> adminSession(const QString& number = "123456789") {
        registerAdmin();
        w->numberEdit->setText(number);
        w->connectToPartner();
        link.answer("PELORIN_ADMIN_REPEATER_SET;ID_OK;2.2");
        tick(500ms);
        return connected.empty() ? nullptr : connected.back();
    }
    // The user side's question about a request: answers it with the button of that name
    // ("allowButton", "denyButton").
    void answerRequest(const char* button) {
        QMessageBox* box = w->consentBox();
        ASSERT_NE(box, nullptr) << "the user was not asked";
        QPushButton* b = box->findChild<QPushButton*>(button);
        ASSERT_NE(b, nullptr) << button;
        b->click();
        QCoreApplication::processEvents();
    }
    void allowRequest() { answerRequest("allowButton"); }
    void TearDown() override {
        if (w) {
            w->endApplication = [] {};
            w.reset();
        }
    }

    ManualClock clock;
    FakeDirectoryLink link;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> w;
    QStringList boxes;
    QStringList pages;
    int ended = 0;
    std::vector<QPointer<ViewerWindow>> connected;
};
