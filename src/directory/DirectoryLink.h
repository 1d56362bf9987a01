#pragma once
// What the main window and the command line need of the directory connection: choose a server,
// send a request line, take one answer per receive step, drop the connection, and try a repeater.
// Implementations serialize every call under one lock: registration sends from a worker thread
// while the receive timer runs on the UI thread.
#include <string>

class DirectoryLink {
public:
    virtual ~DirectoryLink() = default;
    // Chooses the directory server when none is chosen yet.
    virtual void chooseServerIfNeeded() = 0;
    // The server in use; empty when none is chosen.
    virtual std::string serverHost() = 0;
    // Forgets the chosen server and drops the connection, so the next send chooses anew.
    virtual void forgetServer() = 0;
    virtual bool connected() = 0;
    // Enciphers and writes one message; with checkConnect a dropped connection is made again
    // (with a new session key) first. False when nothing was sent.
    virtual bool send(const std::string& message, bool checkConnect) = 0;
    // One receive step: a deciphered answer, or empty when none is waiting.
    virtual std::string receive() = 0;
    virtual void disconnect() = 0;
    // The connection runs over IPv6.
    virtual bool usesIpv6() = 0;
    // Whether a repeater answers on its viewer port; ipv6 tells over which family it did.
    virtual bool testRepeater(const std::string& host, bool& ipv6) = 0;
    // Waits at most ms for what was sent to go out (the last words before the program ends);
    // true when it did.
    virtual bool flush(int ms) = 0;
};
