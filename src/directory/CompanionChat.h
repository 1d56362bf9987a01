#pragma once
// The user side's end of the companion's chat channel: the companion's standard output brings
// the viewer's chat messages, its standard input takes ours. Frames both ways: a 4-byte
// big-endian code, then for a code of 0 to 4096 that many bytes of UTF-8 text; -1 the chat was
// opened, -2 closed, -3 finished. A frame out of that form ends the reading: the chat goes
// quiet, the session goes on.
#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QString>
#include <string>

#include "chat/ChatPeer.h"

class CompanionChat : public QObject, public ChatPeer {
    Q_OBJECT
public:
    static constexpr int kMaxText = 4096;

    explicit CompanionChat(QObject* parent = nullptr);

    // Reads the companion's frames from device and writes ours to it (a QProcess: its standard
    // output and input). Not owned; a new attach replaces the old one.
    void attach(QIODevice* device);
    // The session is over: no more frames either way; emits sessionEnded once.
    void detach();
    bool attached() const { return device_ != nullptr; }
    // The name the window shows for the admin; "REMOTE" unless set.
    void setRemoteName(const std::string& name) { remoteName_ = name; }
    bool chatClosed() const { return chatClosed_; }

    // ChatPeer
    bool chatAllowed() const override { return device_ != nullptr && !broken_; }
    void writeOpenChat() override;
    void writeCloseChat() override;
    void writeFinishedChat() override;
    // Longer texts go as several messages, each cut between characters; a line keeps its line
    // feed on every piece.
    void writeChatMessage(const std::string& text) override;
    void writeFullUpdateRequest(bool) override {}
    std::string remoteName(int maxLength) const override;
    std::string& chatHistory() override { return history_; }
    void setChatClosed(bool closed) override { chatClosed_ = closed; }

    // The frame for code and text.
    static QByteArray frame(int32_t code, const QByteArray& text);

signals:
    void chatOpened();
    void chatClosedByPeer();
    // A line from the admin, without trailing white space; never empty.
    void lineReceived(const QString& text);
    void sessionEnded();

private:
    void onReadyRead();
    void writeFrame(int32_t code, const QByteArray& text);

    QPointer<QIODevice> device_;
    QByteArray received_;
    bool broken_ = false;
    std::string remoteName_ = "REMOTE";
    std::string history_;
    bool chatClosed_ = false;
};
