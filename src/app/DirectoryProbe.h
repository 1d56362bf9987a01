#pragma once
// One look at a directory service with a key: does it take a session key made with it? Used by
// `pelorin doctor` and, after a silence, by the commands that go by number, to tell a wrong
// key from a service that does not answer.
#include <memory>
#include <string>

#include "directory/DirectoryConfig.h"

class TcpSocket;

enum class KeyVerdict {
    Taken,        // the service answered a request sent under the key
    OldVersion,   // it answered, but refuses this version
    WrongKey,     // it dropped us after lines it could not read: the key is not its own
    Silent,       // no answer, and it kept the connection
    Unreachable,  // no connection
    Unusable,     // the key itself does not load
};

// A connection to host:port, IPv4 first unless the host is an IPv6 literal, then IPv6; null
// with the reason in error.
std::unique_ptr<TcpSocket> dialService(const std::string& host, int port, int timeoutMs,
                                       std::string& error);

// Sends a session key made with cfg's public key and an admin registration over link, and
// waits up to timeoutMs for the answer; on silence, a run of requests tells whether the
// service drops lines it cannot read. repeater: the one the answer names.
KeyVerdict probeDirectoryKey(TcpSocket& link, const DirectoryConfig& cfg, int timeoutMs,
                             std::string& repeater);
// The same over a connection of its own to cfg's directory (its Host or primary host).
KeyVerdict probeDirectoryKey(const DirectoryConfig& cfg, int timeoutMs);

// The line said when a service does not take our session key.
std::string wrongDirectoryKeyText(const DirectoryConfig& cfg);
