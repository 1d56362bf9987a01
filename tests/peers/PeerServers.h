#pragma once
// Real VNC servers started on loopback for one test: TigerVNC Xvnc, TightVNC Xtightvnc, x11vnc
// on Xvfb, and pelorin_testvncserver (ours, on libvncserver). Each start picks a free X display
// and a free TCP port at run time, so tests running in parallel never collide, waits (bounded)
// until the port speaks RFB, and throws std::runtime_error with the server's log when it cannot.
// A missing server program is an error too: CI installs them (scripts/setup.sh).
// Destroying the object kills the server's process groups; the children also die with the test
// process (PR_SET_PDEATHSIG). Built into test_peers; tests of other folders that want these
// peers belong in tests/peers.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// TigerVNC: RFB 3.8; SecurityTypes None without a password, VncAuth with one.
struct XvncOptions {
    std::string password;
    int width = 640, height = 480, depth = 24;
    std::string desktopName = "pelorin-tiger";
};

// TightVNC 1.3: RFB 3.8 offering security types [2, 16] (VNC password, plain or via Tight).
struct XtightvncOptions {
    std::string password = "tightpw";
    int width = 640, height = 480, depth = 24;
    std::string desktopName = "pelorin-tight";
};

// x11vnc on its own Xvfb. With ultraFileXfer it announces RFB 3.6 (UltraVNC file transfer).
struct X11vncOptions {
    std::string password;  // empty: no authentication
    bool ultraFileXfer = true;
    int width = 640, height = 480, depth = 24;
    std::string desktopName = "pelorin-x11vnc";
    std::string home;  // HOME of the server (file transfer's default folder); empty: inherited
    bool debugKeyboard = false;  // -debug_keyboard: every key event it gets, in its log
};

// pelorin_testvncserver: known content, scripted changes, whole-framebuffer dumps.
struct TestVncServerOptions {
    int width = 640, height = 480;
    std::string password;  // empty: no authentication
    std::string desktopName = "pelorin test server";
    int protocolMinor = 8;  // announces RFB 3.<protocolMinor>
    bool fileTransfer = false;
    std::string home;  // HOME of the server (file transfer's default folder); empty: inherited
};

class TestVncServer;

class PeerServer {
public:
    virtual ~PeerServer();
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    int port() const { return port_; }
    // X display number, -1 when the server has none.
    int display() const { return display_; }
    // The name the server announces in ServerInit.
    const std::string& desktopName() const { return desktopName_; }
    // Scratch folder (password file, logs); removed on destruction.
    const std::string& dir() const { return dir_; }
    // What the server processes wrote to their logs so far, for failure messages.
    std::string log() const;
    // Kills the processes now; idempotent.
    void stop();

protected:
    explicit PeerServer(std::string what);
    // Starts argv in its own process group with output to dir/<logName>. stdioFd, when given,
    // becomes stdin and stdout; fd3 becomes descriptor 3 (for -displayfd).
    pid_t spawn(const std::vector<std::string>& argv, const std::string& logName, int stdioFd = -1,
                int fd3 = -1);
    // Waits until the port answers with an RFB version message; false (with the reason) when
    // a child died (its entry becomes -1) or the time ran out.
    bool waitForRfb(int timeoutMs, std::string& why);
    // Throws std::runtime_error naming the server, the reason and the log.
    [[noreturn]] void fail(const std::string& why) const;
    // Kills children_[from..] (the last started first).
    void killChildren(size_t from = 0);

    std::string what_;
    std::string dir_;
    int port_ = 0;
    int display_ = -1;
    std::string desktopName_;
    std::vector<pid_t> children_;  // killed in reverse order
    std::vector<std::string> logs_;

    friend std::unique_ptr<PeerServer> StartXvnc(const XvncOptions&);
    friend std::unique_ptr<PeerServer> StartXtightvnc(const XtightvncOptions&);
    friend std::unique_ptr<PeerServer> StartX11vnc(const X11vncOptions&);
    friend std::unique_ptr<TestVncServer> StartTestVncServer(const TestVncServerOptions&);
};

class TestVncServer : public PeerServer {
public:
    ~TestVncServer() override;
    int width() const { return width_; }
    int height() const { return height_; }

    // Applies the next scripted change; returns its number (1, 2, ...).
    int step();
    // The server's whole framebuffer, width*height pixels 0xFFRRGGBB, row by row.
    std::vector<uint32_t> framebuffer();
    // Sends a text-chat message to every connected client.
    void sendChat(const std::string& text);
    // Sends one command line (see testvncserver.cpp).
    void command(const std::string& line);
    // Takes the first line not yet taken that starts with prefix and returns the rest of it.
    // Throws std::runtime_error when none arrives within timeoutMs.
    std::string waitForLine(const std::string& prefix, int timeoutMs = 30000);
    // Every line the server printed so far.
    std::vector<std::string> lines() const;

private:
    explicit TestVncServer(std::string what) : PeerServer(std::move(what)) {}
    void readLoop();

    int width_ = 0, height_ = 0;
    int ctl_ = -1;  // our end of the server's stdin/stdout
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
    bool eof_ = false;
    int dumps_ = 0;

    friend std::unique_ptr<TestVncServer> StartTestVncServer(const TestVncServerOptions&);
};

std::unique_ptr<PeerServer> StartXvnc(const XvncOptions& o = {});
std::unique_ptr<PeerServer> StartXtightvnc(const XtightvncOptions& o = {});
std::unique_ptr<PeerServer> StartX11vnc(const X11vncOptions& o = {});
std::unique_ptr<TestVncServer> StartTestVncServer(const TestVncServerOptions& o = {});

// Where the build put pelorin_testvncserver.
std::string TestVncServerPath();
