#include "directory/DirectoryClientLink.h"

#include "ui/UiUtils.h"

void DirectoryClientLink::chooseServerIfNeeded() {
    if (!client_.serverHost().empty()) return;
    std::future<bool> f = client_.chooseServer();
    // Only a worker thread may wait for the choice; the UI thread leaves it queued, and the
    // send behind it runs after it.
    if (!isUiThread()) f.wait();
}

void DirectoryClientLink::forgetServer() {
    down_ = true;
    client_.setServerHost("");
    client_.disconnectFromServer();
}

bool DirectoryClientLink::connected() {
    return !down_ && client_.isConnected();
}

bool DirectoryClientLink::send(const std::string& message, bool checkConnect) {
    if (checkConnect) {
        down_ = false;
        // A forgotten server (forgetServer) is chosen again first, or the connect behind this
        // send would have no host and the message would go nowhere.
        chooseServerIfNeeded();
    }
    std::shared_future<bool> f = client_.sendToServer(message, checkConnect).share();
    std::lock_guard<std::mutex> g(mutex_);
    lastSend_ = f;
    return true;
}

std::string DirectoryClientLink::receive() {
    std::optional<DirMessage> m = client_.receiveStep();
    return m ? m->payload : std::string();
}

void DirectoryClientLink::disconnect() {
    down_ = true;
    client_.disconnectFromServer();
}

bool DirectoryClientLink::testRepeater(const std::string& host, bool& ipv6) {
    const bool ok = client_.testRepeater(host);
    ipv6 = client_.repeaterIpv6();
    return ok;
}

bool DirectoryClientLink::flush(int ms) {
    std::shared_future<bool> f;
    {
        std::lock_guard<std::mutex> g(mutex_);
        f = lastSend_;
    }
    if (!f.valid()) return true;
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready && f.get();
}
