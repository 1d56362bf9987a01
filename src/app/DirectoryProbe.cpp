/*
 * Checks whether a directory service accepts a session key enciphered with a configured RSA public
 * key. The probe sends a random session key under that public key, then an admin connect line
 * under the session key, and the fields of the answer decide the verdict. dialService opens the
 * TCP link. The two-argument probeDirectoryKey dials and hands the link to the four-argument one,
 * which relies on waitAnswer to read and decipher lines until the expected keyword turns up.
 */
#include "app/DirectoryProbe.h"

#include <chrono>
#include <vector>

#include "common/HostInfo.h"
#include "directory/IdFlowRules.h"
#include "directory/proto/DirectoryProto.h"
#include "rfb/RsaKey.h"
#include "rfb/TcpSocket.h"

namespace {

// The directory drops a connection after this many lines it cannot read in a row.
constexpr int kDirectoryBadLineLimit = 16;

// Each line is the time-stamp prefix plus the message, enciphered under key and ended with CRLF.
// An empty key is used for the SESSION_KEY line, sent before any session key exists. The caller
// wraps these sends in a try.
void sendLine(TcpSocket& s, const std::string& key, const std::string& message,
              const dirproto::CipherParams& cipher) {
    const std::string line =
        dirproto::encipher(key, dirproto::timeStampPrefix() + message, cipher) + "\r\n";
    s.write(reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

// Got: a line with the keyword arrived. Silent: the deadline passed with the socket still
// connected. Closed: the socket reported itself disconnected.
enum class Answer { Got, Silent, Closed };

// The next line deciphered with key whose first field is keyword.
Answer waitAnswer(TcpSocket& s, const std::string& key, const std::string& keyword,
                  const dirproto::CipherParams& cipher, int timeoutMs, std::string f[7]) {
    // The assembler keeps a partial line across reads, so a reply split over several chunks is
    // still seen whole.
    dirproto::LineAssembler lines;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        s.waitForMoreData(50);
        Bytes data;
        while (s.readBuffered(data, 1 << 16) > 0) {
            std::vector<std::string> got;
            lines.feed(reinterpret_cast<const char*>(data.data()), data.size(), got);
            data.clear();
            for (const std::string& line : got) {
                const std::string p = dirproto::decipher(key, line, cipher);
                // Lines whose field 1 is not keyword are skipped. The first match fills f[1] to
                // f[6] and leaves f[0] untouched.
                if (dirproto::splitField(p, ';', 1) != keyword) continue;
                for (int n = 1; n <= 6; n++) f[n] = dirproto::splitField(p, ';', n);
                return Answer::Got;
            }
        }
        // The connection is checked only after the buffered data is drained, so a reply that came
        // just before a close is still read.
        if (!s.connected()) return Answer::Closed;
    }
    return Answer::Silent;
}

}  // namespace

std::unique_ptr<TcpSocket> dialService(const std::string& host, int port, int timeoutMs,
                                       std::string& error) {
    const bool literal6 = host.find(':') != std::string::npos;
    // With literal6 false this tries IPv4, then IPv6. With it true, the first try is already IPv6
    // and the break stops a second one. error keeps the message of the last failed try.
    for (bool v6 : {literal6, true}) {
        auto s = std::make_unique<TcpSocket>();
        s->host = host;
        s->port = port;
        s->ipv6 = v6;
        s->connectTimeoutMs = timeoutMs;
        try {
            s->connect();
            return s;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (v6) break;
    }
    return nullptr;
}

KeyVerdict probeDirectoryKey(TcpSocket& link, const DirectoryConfig& cfg, int timeoutMs,
                             std::string& repeater) {
    RsaKey rsa;
    try {
        rsa.loadPublicKeyPem(cfg.publicKeyPem, 2);
    } catch (const std::exception&) {
    }
    // A key that throws while loading or yields no public key ends the probe before anything is
    // sent.
    if (!rsa.publicKey()) return KeyVerdict::Unusable;
    const std::string key = dirproto::randomKey(32);
    std::string f[7];
    try {
        sendLine(link, "", "SESSION_KEY;" + rsa.encryptString(key), cfg.cipher);
        const std::string ask = adminConnectLine(getMacAddress(), getOsVersionCode());
        sendLine(link, key, ask, cfg.cipher);
        Answer a = waitAnswer(link, key, "PELORIN_ADMIN_CONNECT_REQ", cfg.cipher, timeoutMs, f);
        if (a == Answer::Silent) {
            // A service that cannot read our key drops us after a run of unreadable lines; one
            // that is merely slow keeps the connection.
            for (int i = 0; i < kDirectoryBadLineLimit; i++) sendLine(link, key, ask, cfg.cipher);
            // The second wait is bounded to 3000 ms whatever timeoutMs is.
            a = waitAnswer(link, key, "PELORIN_ADMIN_CONNECT_REQ", cfg.cipher, 3000, f);
        }
        if (a == Answer::Closed) return KeyVerdict::WrongKey;
        if (a == Answer::Silent) return KeyVerdict::Silent;
    } catch (const std::exception&) {
        // Any exception while enciphering or sending counts as the service refusing the key.
        return KeyVerdict::WrongKey;
    }
    // Field 2 carries a version refusal. Otherwise field 3 names the repeater, which may be empty.
    if (f[2] == "NOT_GOOD_VERSION") return KeyVerdict::OldVersion;
    repeater = f[3];
    return KeyVerdict::Taken;
}

KeyVerdict probeDirectoryKey(const DirectoryConfig& cfg, int timeoutMs) {
    // The configured Host wins over the primary host, the same choice runDoctor makes.
    const std::string host = cfg.configuredHost.empty() ? cfg.primaryHost : cfg.configuredHost;
    std::string error, repeater;
    std::unique_ptr<TcpSocket> link = dialService(host, cfg.port, timeoutMs, error);
    if (!link) return KeyVerdict::Unreachable;
    return probeDirectoryKey(*link, cfg, timeoutMs, repeater);
}

std::string wrongDirectoryKeyText(const DirectoryConfig& cfg) {
    const std::string source =
        cfg.publicKeySource.empty() ? std::string("the directory key") : cfg.publicKeySource;
    return "The directory service cannot read our session key: " + source +
           " is not its public key (copy directory-pub.pem from its data folder).";
}
