#pragma once
// The connection to the directory service: server choice, key exchange, enciphered lines both
// ways. One worker thread owns the socket and does every blocking step (name resolution,
// the 10 s connects, writes, reads), so no caller ever waits behind a lock held across a
// connect; the UI thread only queues work and takes finished messages.
//
// Use from the main window:
//   DirectoryClient dir;  dir.configure(cfg);              // once, at start
//   dir.chooseServer();                                    // queued, like every operation
//   dir.sendToServer(buildMessage("PELORIN_ID_DEL", {id}), true);
//   // every 500 ms on the UI thread (or on messageArrived):
//   while (auto m = dir.receiveStep()) dispatch(m->fields[1], m->fields[2], ...);
// Operations run on the worker in the order they were queued, whatever thread queued them;
// the returned futures tell the outcome to a background task that wants to wait for it
// (never wait on one from the UI thread: use the signals).
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "directory/DirectoryConfig.h"
#include "directory/proto/TlsChannel.h"

class Toast;
class TcpSocket;
class RsaKey;

// One received message: the deciphered text and its fields 1..6 (fields[0] is unused).
struct DirMessage {
    std::string payload;
    std::string fields[7];
};

// A message of keyword and fields; every field passes dirproto::cleanField first, so a ";" or
// a control character inside a value can never shift the fields behind it.
std::string buildMessage(const std::string& keyword, std::initializer_list<std::string> fields);
// The text logged for an outgoing message: the repeater key of "PELORIN_ADMIN_REPEATER_SET"
// (field 8) left empty.
std::string loggableMessage(const std::string& message);

// How errors reach the user. The defaults: the network error box through showInfoBox; send and
// receive errors as a 3500 ms toast on the main window when toastTarget gives one (the main
// window is active), else an information box "send: ..." / "recv: ...".
struct DirectoryErrorUi {
    // Runs on a background thread and returns when the user closed the box.
    std::function<void(const QString& text)> networkErrorBox;
    // Runs on the UI thread; kind is "send" or "recv".
    std::function<void(const QString& kind, const QString& text)> ioError;
    // UI thread: the main window's toast when the main window is active, else nullptr.
    std::function<Toast*()> toastTarget;
};

class DirectoryClient : public QObject {
    Q_OBJECT
public:
    explicit DirectoryClient(QObject* parent = nullptr);
    // Stops the worker; waits for a connect in progress to end (at most the connect time-out).
    ~DirectoryClient() override;

    // Before first use. Loads the service's public key; a key that does not load is logged
    // ("rsa_create..." + the reason, level "e", tag "comm") and every connect then fails.
    void configure(const DirectoryConfig& config);
    DirectoryConfig config() const;
    void setErrorUi(const DirectoryErrorUi& ui);
    // The box back-off: after a network error box, no new one for firstMs, doubling on each
    // further failure up to maxMs; a successful connect resets it. Failed registrations are
    // retried on the same schedule.
    void setBackoff(int firstMs, int maxMs);

    // ---- server choice ----
    // Queued. Chooses serverHost; may leave the connection open without a key (openFromChoice),
    // which the next connect takes over. Result: whether the chosen host answered.
    std::future<bool> chooseServer();
    std::string serverHost() const;
    // Cleared by the main window before a connect that needs a fresh server choice.
    void setServerHost(const std::string& host);
    bool openFromChoice() const { return openFromChoice_.load(); }
    // Blocking, any thread (a temporary socket; the directory connection is not touched): tries
    // host on the directory port; IPv4 first unless the host has a ":", then IPv6 (the built-in
    // IPv4 literal then becomes its IPv6 partner, and host is updated to what answered).
    bool testServer(std::string& host);
    // Blocking, any thread: tries a repeater on port 5901 the same way and remembers whether
    // IPv6 answered (repeater_ipv6).
    bool testRepeater(const std::string& host);
    bool repeaterIpv6() const { return repeaterIpv6_.load(); }
    // The first address of the family, as text; "" for an empty host or one with a blank, or an
    // IPv4-mapped IPv6 answer; "0" when the resolver fails.
    static std::string resolveHostAddress(const std::string& host, bool ipv6);

    // ---- the connection ----
    // reconnect false: whether the connection is up with a session key, no waiting (the
    // receive side never reconnects). reconnect true: queued; connects unless connected,
    // sends SESSION_KEY and gives whether that worked; a failure shows the network error box
    // and runs chooseServer after it.
    std::future<bool> connectToServer(bool reconnect);
    bool isConnected() const { return connected_.load(); }
    // Whether the directory connection went over IPv6.
    bool usesIpv6() const { return usesIpv6_.load(); }
    // Whether the connection runs inside TLS (else the line cipher alone).
    bool usesTls() const { return usesTls_.load(); }
    // The last connect found a service whose TLS key is not the pinned one: waiting for an
    // answer is pointless until the key or the service changes.
    const std::atomic<bool>& keyRefused() const { return keyRefused_; }
    // Queued. With checkConnect, connects first when needed. Result: the line was written.
    // A registration ("PELORIN_USER_CONNECT_REQ", "PELORIN_ADMIN_CONNECT_REQ") that could not
    // be sent is retried on the back-off schedule until it goes out or a newer one is queued.
    std::future<bool> sendToServer(const std::string& message, bool checkConnect);
    // Queued. Disconnects and drops whatever was received but not yet taken.
    void disconnectFromServer();
    // UI thread: takes at most one received message (in arrival order), never waits.
    std::optional<DirMessage> receiveStep();
    size_t pendingMessages() const;

    // The session key of the current connection (empty without one); for tests and logs.
    std::string sessionKey() const;

    // Ends all work: queued operations give false, no boxes are shown any more.
    void shutdown();

signals:
    // Queued to the receiver's thread after a message entered the inbox.
    void messageArrived();
    void connectionChanged(bool connected);

private:
    using Task = std::function<void()>;
    struct Shared;
    std::future<bool> call(std::function<bool()> fn);
    void post(Task t);
    void workerLoop();
    void pollSocket();
    // Worker-only steps.
    bool doChooseServer();
    bool doConnect(bool reconnect);
    bool doSend(const std::string& message, bool checkConnect);
    void doDisconnect();
    bool attempt(TcpSocket& sock, std::string& host, int port, bool replaceLiteral, bool& usedV6,
                 std::string& error);
    bool openForChoice(std::string& host);
    // A new directory connection in sock_; host becomes what answered. Throws RfbError.
    void dial(std::string& host);
    // On the open socket: false when the service does not answer TLS (it closed, answered in
    // another protocol or stayed silent for tlsAnswerMs); throws RfbError when it does but the
    // handshake fails or its key is not the pinned one.
    bool startTls(const std::string& host);
    // Writes one line, sealed when TLS is on; throws RfbError.
    void writeLine(const std::string& line);
    void connectFailed(const std::string& error);
    void ioFailed(const char* kind, const std::string& error);
    void retryRegistration();

    mutable std::mutex stateMutex_;  // guards config_, serverHost_, sessionKey_, errorUi_, inbox_;
                                     // never held in I/O
    DirectoryConfig config_;
    std::string serverHost_;
    std::string sessionKey_;
    DirectoryErrorUi errorUi_;
    std::deque<DirMessage> inbox_;

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<Task> queue_;
    bool stop_ = false;

    // Worker-owned.
    std::unique_ptr<TcpSocket> sock_;
    std::unique_ptr<RsaKey> rsa_;
    std::unique_ptr<dirproto::LineAssembler> lines_;
    dirproto::TlsContext tlsContext_;
    std::unique_ptr<dirproto::TlsChannel> tls_;
    std::string pendingRegistration_;
    std::chrono::steady_clock::time_point retryAt_{};
    std::chrono::steady_clock::time_point boxAllowedAt_{};
    int backoffFirstMs_ = 5000;
    int backoffMaxMs_ = 300000;
    int backoffMs_ = 5000;
    int registrationRetryMs_ = 5000;
    bool choiceQueued_ = false;

    std::atomic<bool> connected_{false};
    std::atomic<bool> usesIpv6_{false};
    std::atomic<bool> usesTls_{false};
    std::atomic<bool> keyRefused_{false};
    std::atomic<bool> repeaterIpv6_{false};
    std::atomic<bool> openFromChoice_{false};
    std::atomic<bool> boxOpen_{false};
    std::atomic<bool> ioBoxOpen_{false};
    std::atomic<bool> down_{false};
    std::shared_ptr<Shared> shared_;  // lets a box thread reach us only while we live
    std::thread worker_;
};
