#pragma once
// The main window's view of the directory connection, on the queued DirectoryClient.
#include <atomic>
#include <future>
#include <mutex>

#include "directory/DirectoryClient.h"
#include "directory/DirectoryLink.h"

class DirectoryClientLink : public DirectoryLink {
public:
    explicit DirectoryClientLink(DirectoryClient& client) : client_(client) {}
    void chooseServerIfNeeded() override;
    std::string serverHost() override { return client_.serverHost(); }
    void forgetServer() override;
    bool connected() override;
    bool send(const std::string& message, bool checkConnect) override;
    std::string receive() override;
    void disconnect() override;
    bool usesIpv6() override { return client_.usesIpv6(); }
    bool testRepeater(const std::string& host, bool& ipv6) override;
    bool flush(int ms) override;

private:
    DirectoryClient& client_;
    // A disconnect is queued: until the next connecting send the connection counts as down,
    // whatever the worker has got to.
    std::atomic<bool> down_{false};
    std::mutex mutex_;
    std::shared_future<bool> lastSend_;
};
