#include "directory/DirectoryClientLink.h"

#include "ui/UiUtils.h"

void DirectoryClientLink::chooseServerIfNeeded() {
    if (!c_.pr_host().empty()) return;
    std::future<bool> f = c_.server_init();
    // Only a worker thread may wait for the choice; the UI thread leaves it queued, and the
    // send behind it runs after it.
    if (!IsUiThread()) f.wait();
}

void DirectoryClientLink::forgetServer() {
    down_ = true;
    c_.set_pr_host("");
    c_.aClient_disconnect();
}

bool DirectoryClientLink::connected() {
    return !down_ && c_.isConnected();
}

bool DirectoryClientLink::send(const std::string& message, bool checkConnect) {
    if (checkConnect) {
        down_ = false;
        // A forgotten server (forgetServer) is chosen again first, or the connect behind this
        // send would have no host and the message would go nowhere.
        chooseServerIfNeeded();
    }
    std::shared_future<bool> f = c_.send_to_server(message, checkConnect).share();
    std::lock_guard<std::mutex> g(m_);
    last_ = f;
    return true;
}

std::string DirectoryClientLink::receive() {
    std::optional<DirMessage> m = c_.receiveStep();
    return m ? m->payload : std::string();
}

void DirectoryClientLink::disconnect() {
    down_ = true;
    c_.aClient_disconnect();
}

bool DirectoryClientLink::testRepeater(const std::string& host, bool& ipv6) {
    const bool ok = c_.test_repeater(host);
    ipv6 = c_.repeater_ipv6();
    return ok;
}

bool DirectoryClientLink::flush(int ms) {
    std::shared_future<bool> f;
    {
        std::lock_guard<std::mutex> g(m_);
        f = last_;
    }
    if (!f.valid()) return true;
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready && f.get();
}
