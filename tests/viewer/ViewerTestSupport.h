#pragma once
// A scripted RFB desktop for the viewer window's tests, and a fixture that runs one viewer on a
// manual clock with its watchdog ticked by the test.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Log.h"
#include "support/RfbTestClient.h"
#include "support/ScriptedServer.h"
#include "viewer/gui/ViewerWindow.h"

// A client message as the server saw it.
struct SeenMsg {
    int type = -1;
    Bytes body;  // the bytes after the type byte
};

// Reads one client message in a script.
inline SeenMsg ReadClientMsg(ScriptConn& c) {
    SeenMsg m;
    m.type = c.getU8();
    switch (m.type) {
        case 0:
            m.body = c.read(19);
            break;
        case 2: {
            m.body = c.read(3);
            int n = m.body[1] << 8 | m.body[2];
            Bytes rest = c.read(size_t(n) * 4);
            m.body.insert(m.body.end(), rest.begin(), rest.end());
            break;
        }
        case 3:
            m.body = c.read(9);
            break;
        case 4:
            m.body = c.read(7);
            break;
        case 5:
            m.body = c.read(5);
            break;
        case 6: {
            m.body = c.read(7);
            uint32_t n = uint32_t(m.body[3]) << 24 | m.body[4] << 16 | m.body[5] << 8 | m.body[6];
            Bytes rest = c.read(n);
            m.body.insert(m.body.end(), rest.begin(), rest.end());
            break;
        }
        case 7: {  // file transfer: content type, parameter (2), size, length, data
            m.body = c.read(11);
            uint32_t n = uint32_t(m.body[7]) << 24 | m.body[8] << 16 | m.body[9] << 8 | m.body[10];
            Bytes rest = c.read(n);
            m.body.insert(m.body.end(), rest.begin(), rest.end());
            break;
        }
        case 9:
            m.body = c.read(3);
            break;
        case 10:
            m.body = c.read(5);
            break;
        case 11: {
            m.body = c.read(7);
            int32_t n =
                int32_t(uint32_t(m.body[3]) << 24 | m.body[4] << 16 | m.body[5] << 8 | m.body[6]);
            if (n > 0) {
                Bytes rest = c.read(size_t(n));
                m.body.insert(m.body.end(), rest.begin(), rest.end());
            }
            break;
        }
        case 13:
            break;
        default:
            throw ScriptError("unexpected client message " + std::to_string(m.type));
    }
    return m;
}

// Splits what a client sent after a 3.8 None handshake (version, security choice, ClientInit).
inline std::vector<SeenMsg> ClientMessages(const Bytes& all) {
    std::vector<SeenMsg> out;
    size_t i = 14;
    auto need = [&](size_t n) { return i + n <= all.size(); };
    while (i < all.size()) {
        SeenMsg m;
        m.type = all[i++];
        size_t n = 0;
        switch (m.type) {
            case 0:
                n = 19;
                break;
            case 2:
                if (!need(3)) return out;
                n = 3 + 4 * size_t(all[i + 1] << 8 | all[i + 2]);
                break;
            case 3:
                n = 9;
                break;
            case 4:
                n = 7;
                break;
            case 5:
                n = 5;
                break;
            case 6:
                if (!need(7)) return out;
                n = 7 + (size_t(all[i + 3]) << 24 | size_t(all[i + 4]) << 16 |
                         size_t(all[i + 5]) << 8 | all[i + 6]);
                break;
            case 7:
                if (!need(11)) return out;
                n = 11 + (size_t(all[i + 7]) << 24 | size_t(all[i + 8]) << 16 |
                          size_t(all[i + 9]) << 8 | all[i + 10]);
                break;
            case 9:
                n = 3;
                break;
            case 10:
                n = 5;
                break;
            case 11: {
                if (!need(7)) return out;
                int32_t len = int32_t(uint32_t(all[i + 3]) << 24 | all[i + 4] << 16 |
                                      all[i + 5] << 8 | all[i + 6]);
                n = 7 + (len > 0 ? size_t(len) : 0);
                break;
            }
            case 13:
                n = 0;
                break;
            default:
                return out;  // a type these tests do not expect; stop rather than guess
        }
        if (!need(n)) return out;
        m.body.assign(all.begin() + long(i), all.begin() + long(i + n));
        i += n;
        out.push_back(m);
    }
    return out;
}

inline std::vector<SeenMsg> OfType(const std::vector<SeenMsg>& all, int type) {
    std::vector<SeenMsg> out;
    for (const SeenMsg& m : all)
        if (m.type == type) out.push_back(m);
    return out;
}

// "F x y w h" or "I x y w h" for each update request.
inline std::vector<std::string> Requests(const std::vector<SeenMsg>& all) {
    std::vector<std::string> out;
    for (const SeenMsg& m : OfType(all, 3)) {
        const Bytes& b = m.body;
        out.push_back(std::string(b[0] ? "I " : "F ") + std::to_string(b[1] << 8 | b[2]) + " " +
                      std::to_string(b[3] << 8 | b[4]) + " " + std::to_string(b[5] << 8 | b[6]) +
                      " " + std::to_string(b[7] << 8 | b[8]));
    }
    return out;
}

// What the scripted desktop looks like and does.
struct Desktop {
    std::string name = "Desk";
    // With 3.8 security (UltraVNC announces 3.14 or 3.16).
    std::string version = "RFB 003.008\n";
    int width = 64, height = 48;
    uint32_t color = 0x3060C0;  // 0xRRGGBB
    // After the first update, list the messages it takes as libvncserver does (0-8, 15, 251).
    bool listsMessages = false;
    // Called once the first update is out; the connection keeps recording after it returns.
    std::function<void(ScriptConn&)> after;
    // Answers the SupportedMessages pseudo-encoding (as libvncserver does) with these
    // client-to-server message types, in the first update.
    std::vector<int> supportedMessages;
};

// A raw update of the whole desktop in one colour, in the pixel format the client set.
inline void SendSolidUpdate(ScriptConn& c, const Desktop& d, int bytesPerPixel) {
    c.putU8(0);
    c.putU8(0);
    c.putU16(1);
    c.putU16(0);
    c.putU16(0);
    c.putU16(uint16_t(d.width));
    c.putU16(uint16_t(d.height));
    c.putS32(0);
    Bytes px(size_t(d.width) * d.height * bytesPerPixel);
    for (size_t i = 0; i < px.size(); i += bytesPerPixel) {
        if (bytesPerPixel == 4) {
            px[i] = uint8_t(d.color);
            px[i + 1] = uint8_t(d.color >> 8);
            px[i + 2] = uint8_t(d.color >> 16);
        } else {
            px[i] = 0x07;
        }
    }
    c.write(px);
}

// Version 3.8, None, ServerInit, and the first update once the client asks for it.
inline void ServeDesktop(ScriptConn& c, const Desktop& d) {
    ServeVersion(c, d.version);
    c.putU8(1);
    c.putU8(1);
    if (c.getU8() != 1) throw ScriptError("client did not choose None");
    c.putU32(0);
    if (c.getU8() != 0) throw ScriptError("ClientInit is not 0");
    PutServerInit(c, d.name, d.width, d.height);
    int bpp = 4;
    for (;;) {
        SeenMsg m = ReadClientMsg(c);
        if (m.type == 0) bpp = m.body[3] / 8;
        if (m.type == 3) break;
    }
    if (!d.supportedMessages.empty()) {
        c.putU8(0);
        c.putU8(0);
        c.putU16(1);
        c.putU16(0);
        c.putU16(0);
        c.putU16(64);  // the body's byte count
        c.putU16(0);
        c.putS32(int32_t(0xFFFE0001));
        Bytes maps(64, 0);
        for (int t : d.supportedMessages) maps[size_t(t / 8)] |= uint8_t(1 << (t % 8));
        c.write(maps);
    }
    SendSolidUpdate(c, d, bpp);
    if (d.listsMessages) {
        c.putU8(0);
        c.putU8(0);
        c.putU16(1);
        c.putU16(0);
        c.putU16(0);
        c.putU16(64);
        c.putU16(0);
        c.putS32(int32_t(0xFFFE0001));
        Bytes list(64, 0);
        for (int t : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 251})
            list[size_t(t / 8)] |= uint8_t(1 << (t % 8));
        c.write(list);
    }
    if (d.after) d.after(c);
}

// Answers every full update request with a full update until the client goes away.
inline void AnswerFullRequests(ScriptConn& c, const Desktop& d) {
    int bpp = 4;
    try {
        for (;;) {
            SeenMsg m = ReadClientMsg(c);
            if (m.type == 0) bpp = m.body[3] / 8;
            if (m.type == 3 && m.body[0] == 0) SendSolidUpdate(c, d, bpp);
        }
    } catch (const ScriptError&) {
    }
}

// Pumps UI events until pred holds or ms of real time pass.
inline bool PumpUntil(const std::function<bool()>& pred, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Answers the next modal message box with button and hands back its text.
class ModalBoxAnswer {
public:
    explicit ModalBoxAnswer(QMessageBox::StandardButton button = QMessageBox::Ok) {
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [this, timer, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            *text_ = box->text();
            timer->stop();
            timer->deleteLater();
            box->button(button) ? box->button(button)->click() : box->done(button);
        });
        timer->start();
    }
    QString text() const { return *text_; }

private:
    std::shared_ptr<QString> text_ = std::make_shared<QString>();
};

// One viewer on a manual clock; the test ticks its watchdog.
class ViewerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logDir.isValid());
        logFile = logDir.filePath("viewer.log").toStdString();
        logSetFile(logFile);
        logSetLevel(4);
    }
    void TearDown() override {
        v.reset();
        logSetFile("");
        logSetLevel(0);
    }

    // A viewer for 127.0.0.1:port, watchdog left to the test.
    ViewerWindow& make(int port, int reconnects = 0) {
        v = std::make_unique<ViewerWindow>(nullptr, clock);
        v->watchdogTimer->setInterval(3600 * 1000);
        v->connection->address = "127.0.0.1";
        v->connection->port = port;
        v->connection->secureVnc = false;
        v->connection->colorModel = C24bit;
        v->allowReconnects(reconnects);
        return *v;
    }

    // Connects and waits until the first picture is shown and the status window is gone.
    void runUntilShown() {
        v->connectSession();
        ASSERT_TRUE(PumpUntil([&] { return v->isVisible() && v->session()->imageChanged(); }));
        tick();
        ASSERT_EQ(v->session()->statusWindow(), nullptr);
    }

    void tick() { v->watchdogTick(); }

    // Moves the clock so that exactly d has passed since stamp.
    void advanceTo(Clock::time_point stamp, Clock::duration d) {
        auto target = stamp + d;
        if (target > clock.now()) clock.advance(target - clock.now());
    }

    std::string log() const {
        std::ifstream f(logFile, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    int logCount(const std::string& text) const {
        std::string l = log();
        int n = 0;
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
        return n;
    }

    ViewerStatusWindow* status() const {
        return v->session() ? dynamic_cast<ViewerStatusWindow*>(v->session()->statusWindow())
                            : nullptr;
    }

    ManualClock clock;
    QTemporaryDir logDir;
    std::string logFile;
    std::unique_ptr<ViewerWindow> v;
};

// A viewer showing a scripted desktop that answers full update requests and records every
// client message.
class ViewerSession : public ViewerFixture {
protected:
    void startSession(const Desktop& desk = Desktop()) {
        d = desk;
        d.after = [this](ScriptConn& c) { AnswerFullRequests(c, d); };
        server = std::make_unique<ScriptedServer>([this](ScriptConn& c) { ServeDesktop(c, d); });
        make(server->port());
        runUntilShown();
    }
    void TearDown() override {
        ViewerFixture::TearDown();
        server.reset();
    }
    std::vector<SeenMsg> sent() { return ClientMessages(server->received()); }
    // Resizes the shown window and waits until its view has followed.
    void resizeTo(int w, int h) {
        v->resize(w, h);
        ASSERT_TRUE(PumpUntil([&] { return v->scrollArea->size() == QSize(w, h); }));
    }
    // Pointer events as "mask x y".
    std::vector<std::string> pointerEvents() {
        std::vector<std::string> out;
        for (const SeenMsg& m : OfType(sent(), 5))
            out.push_back(std::to_string(m.body[0]) + " " +
                          std::to_string(m.body[1] << 8 | m.body[2]) + " " +
                          std::to_string(m.body[3] << 8 | m.body[4]));
        return out;
    }
    // Waits until the server has seen n messages of type.
    bool waitSent(int type, size_t n) {
        return PumpUntil([&] { return OfType(sent(), type).size() >= n; }, 5000);
    }

    Desktop d;
    std::unique_ptr<ScriptedServer> server;
};
