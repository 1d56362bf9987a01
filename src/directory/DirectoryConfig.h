#pragma once
// What the directory connection needs to know: hosts, port, the service's public key and the
// cipher's parameters. Built from the settings, the key file and the command line.
#include <QString>
#include <string>

#include "common/AppEnv.h"
#include "common/Settings.h"
#include "directory/proto/DirectoryProto.h"

struct DirectoryConfig {
    std::string primaryHost;          // primary default host (a name)
    std::string fallbackHost;         // fallback host (a name)
    std::string builtinIpv4;          // built-in address literal ...
    std::string builtinIpv6;          // ... and its IPv6 partner
    std::string defaultRepeaterHost;  // default repeater, last directory fallback
    std::string configuredHost;       // Host setting or --directory; empty: automatic choice
    int port = 5555;                  // Port setting or --directory HOST:PORT
    int repeaterPort = 5901;
    int connectTimeoutMs = 10000;
    int readTimeoutMs = 10000;
    std::string publicKeyPem;     // the service's RSA public key (SubjectPublicKeyInfo or PKCS#1)
    std::string publicKeySource;  // where it came from, for messages
    dirproto::CipherParams cipher;
    // TLS is tried first on every connection; with requireTls (the RequireTLS setting or
    // --require-tls) a service that does not answer it is not used at all.
    bool requireTls = false;
    // How long the service may take to answer TLS before it counts as one without.
    int tlsAnswerMs = 5000;
};

// Command-line overrides: --directory HOST[:PORT], --directory-key FILE, --require-tls.
struct DirectoryOverrides {
    std::string directory;
    std::string keyFile;
    bool requireTls = false;
};

// Public key, first found wins: --directory-key FILE; the DirectoryPublicKey setting (PEM text,
// or a file name); directory-pub.pem beside the program; directory-pub.pem in the config folder.
// A key that cannot be read leaves publicKeyPem empty and says why in error (the connect then
// fails with the network error). False only for an unusable --directory value.
bool makeDirectoryConfig(const AppSettings& s, const AppEnv& env, const DirectoryOverrides& o,
                         DirectoryConfig& out, std::string& error);

// host, host:port, [v6]:port (a bare IPv6 literal has no port); port is left alone when the
// text has none. False for an empty host, a blank in it or a bad port.
bool splitHostPort(const std::string& text, std::string& host, int& port);

// The RepeaterKey setting is stored enciphered with the cipher's default key; these turn the
// stored text into the key and back. An empty text stays empty.
std::string decodeRepeaterKey(const QString& stored, const dirproto::CipherParams& p = {});
QString encodeRepeaterKey(const std::string& key, const dirproto::CipherParams& p = {});
