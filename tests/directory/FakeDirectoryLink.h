#pragma once
// A directory connection that records what is sent and answers from a script: no directory
// service speaks to a window in a unit test. Answers queued on a connection are lost when it is
// dropped, as they are on a real one.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "directory/DirectoryLink.h"

class FakeDirectoryLink : public DirectoryLink {
public:
    void chooseServerIfNeeded() override {
        std::lock_guard<std::mutex> g(m_);
        if (host_.empty()) host_ = "dir.test";
    }
    std::string serverHost() override {
        std::lock_guard<std::mutex> g(m_);
        return host_;
    }
    void forgetServer() override {
        std::lock_guard<std::mutex> g(m_);
        host_.clear();
        dropLocked();
    }
    bool connected() override {
        std::lock_guard<std::mutex> g(m_);
        return connected_;
    }
    bool send(const std::string& message, bool checkConnect) override {
        std::lock_guard<std::mutex> g(m_);
        if (checkConnect) connected_ = true;
        if (!connected_) return false;
        sent_.push_back(message);
        const std::string keyword = message.substr(0, message.find(';'));
        auto it = autoAnswers.find(keyword);
        if (it != autoAnswers.end()) answers_.push_back(it->second);
        return true;
    }
    std::string receive() override {
        std::lock_guard<std::mutex> g(m_);
        if (!connected_ || answers_.empty()) return {};
        std::string a = answers_.front();
        answers_.pop_front();
        return a;
    }
    void disconnect() override {
        std::lock_guard<std::mutex> g(m_);
        dropLocked();
    }
    bool usesIpv6() override { return false; }
    bool testRepeater(const std::string& host, bool& ipv6) override {
        std::lock_guard<std::mutex> g(m_);
        repeaterTests.push_back(host);
        auto it = repeaters.find(host);
        if (it == repeaters.end()) return false;
        ipv6 = it->second;
        return true;
    }

    bool flush(int) override { return true; }

    // Queues an answer on the current connection (connecting it, as a send would).
    void answer(const std::string& payload) {
        std::lock_guard<std::mutex> g(m_);
        connected_ = true;
        answers_.push_back(payload);
    }
    std::vector<std::string> sent() {
        std::lock_guard<std::mutex> g(m_);
        return sent_;
    }
    int count(const std::string& prefix) {
        int n = 0;
        for (const auto& s : sent())
            if (s.rfind(prefix, 0) == 0) n++;
        return n;
    }
    std::string last(const std::string& prefix) {
        std::string r;
        for (const auto& s : sent())
            if (s.rfind(prefix, 0) == 0) r = s;
        return r;
    }
    int drops() {
        std::lock_guard<std::mutex> g(m_);
        return drops_;
    }
    // Waits (pumping events) until a message with that prefix has been sent.
    bool waitSent(const std::string& prefix, int n = 1, int ms = 60000) {
        QElapsedTimer t;
        t.start();
        while (count(prefix) < n) {
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        return true;
    }

    // Keyword of a request -> the answer queued when it is sent.
    std::map<std::string, std::string> autoAnswers;
    // Repeaters that answer, and whether over IPv6.
    std::map<std::string, bool> repeaters;
    std::vector<std::string> repeaterTests;

private:
    void dropLocked() {
        if (connected_) drops_++;
        connected_ = false;
        answers_.clear();
    }
    std::mutex m_;
    std::string host_;
    bool connected_ = false;
    int drops_ = 0;
    std::vector<std::string> sent_;
    std::deque<std::string> answers_;
};
