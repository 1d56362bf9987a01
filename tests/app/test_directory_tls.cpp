// The client's directory link inside TLS: the service's key is pinned, so a service showing
// another key is refused whatever else it would answer; a service of the line cipher alone is
// used without TLS unless TLS is required, and then not at all.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <mutex>

#include "app/LocalDirectory.h"
#include "directory/DirectoryClient.h"
#include "directory/DirectoryPeer.h"
#include "directory/proto/TlsChannel.h"
#include "support/PelorinCli.h"
#include "support/WaitForEvents.h"

namespace {

// The network error boxes a client would show, as text.
struct Boxes {
    std::mutex mutex;
    std::vector<std::string> texts;

    DirectoryErrorUi ui() {
        DirectoryErrorUi u;
        u.networkErrorBox = [this](const QString& t) {
            std::lock_guard<std::mutex> g(mutex);
            texts.push_back(t.toStdString());
        };
        u.ioError = [](const QString& k, const QString& t) {
            ADD_FAILURE() << (k + ": " + t).toStdString();
        };
        return u;
    }
    std::string first() {
        waitForEvents(
            [this] {
                std::lock_guard<std::mutex> g(mutex);
                return !texts.empty();
            },
            20000);
        std::lock_guard<std::mutex> g(mutex);
        return texts.empty() ? std::string() : texts.front();
    }
};

std::string fingerprintOf(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    std::string f = dirproto::publicKeyFingerprint(k);
    EVP_PKEY_free(k);
    return f;
}

std::optional<DirMessage> answer(DirectoryClient& c, const std::string& keyword) {
    std::optional<DirMessage> found;
    waitForEvents(
        [&] {
            while (auto m = c.receiveStep())
                if (m->fields[1] == keyword) {
                    found = m;
                    return true;
                }
            return false;
        },
        20000);
    return found;
}

// A client of cfg whose boxes go to boxes, with its server chosen.
std::unique_ptr<DirectoryClient> clientFor(const DirectoryConfig& cfg, Boxes& boxes) {
    auto c = std::make_unique<DirectoryClient>();
    c->configure(cfg);
    c->setErrorUi(boxes.ui());
    c->chooseServer();
    return c;
}

const std::string kRegister = buildMessage("PELORIN_USER_CONNECT_REQ", {"2.2", "L0601", "user-pc"});

}  // namespace

// Our service with another key than the pinned one: the handshake completes (the service
// proves it holds its own key) but the key is not ours, so nothing is sent, the client does not
// fall back to the line cipher, and the error names the pinned key file and both keys.
TEST(DirectoryTls, ServiceWithAnotherKeyIsRefused) {
    LocalDirectory service;
    DirectoryPeer stranger;
    DirectoryConfig cfg = service.config();
    cfg.publicKeyPem = stranger.publicPem;
    cfg.publicKeySource = "/etc/pelorin/directory-pub.pem";
    Boxes boxes;
    auto client = clientFor(cfg, boxes);
    EXPECT_FALSE(client->connectToServer(true).get());
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->usesTls());
    const std::string text = boxes.first();
    EXPECT_NE(text.find("not its pinned public key (/etc/pelorin/directory-pub.pem)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("sha256 " + fingerprintOf(service.service.publicKey())), std::string::npos)
        << text;
    EXPECT_NE(text.find("pinned sha256 " + fingerprintOf(stranger.publicPem)), std::string::npos)
        << text;
    client->shutdown();
}

// Services of the line cipher alone: ours with --no-tls (closes on the handshake's first byte)
// and a scripted one that stays silent to it. Without "require TLS" the client falls back and
// registers; with it, it refuses them before any request, the session key included.
TEST(DirectoryTls, RequireTlsRefusesServicesWithoutIt) {
    QTemporaryDir data;
    dirtest::Service noTls{data.path().toStdString(), {"--no-tls"}};
    DirectoryPeer silent;
    silent.ignoreTls = true;
    silent.handler = [](const std::string& msg, DirectoryPeer::Conn&) {
        std::vector<std::string> out;
        if (msg.rfind("PELORIN_USER_CONNECT_REQ;", 0) == 0)
            out.push_back("PELORIN_USER_CONNECT_REQ;OK;123456789");
        return out;
    };
    struct Case {
        const char* name;
        int port;
        std::string pem;
        std::function<size_t()> requestsSeen;  // null: not observable
    };
    const Case cases[] = {
        {"ours with --no-tls", noTls.port(), noTls.publicKey(), nullptr},
        {"silent to TLS", silent.port, silent.publicPem, [&] { return silent.messages().size(); }},
    };
    for (const Case& k : cases) {
        DirectoryConfig cfg;
        cfg.configuredHost = "127.0.0.1";
        cfg.port = k.port;
        cfg.publicKeyPem = k.pem;
        cfg.publicKeySource = "test key";
        // A silent service is given up on after this; it is never going to answer anyway.
        cfg.tlsAnswerMs = 300;

        cfg.requireTls = true;
        Boxes boxes;
        {
            auto strict = clientFor(cfg, boxes);
            EXPECT_FALSE(strict->sendToServer(kRegister, true).get()) << k.name;
            EXPECT_FALSE(strict->isConnected()) << k.name;
            const std::string text = boxes.first();
            EXPECT_NE(text.find("does not answer TLS, and TLS is required (RequireTLS)"),
                      std::string::npos)
                << k.name << ": " << text;
            if (k.requestsSeen) {
                EXPECT_EQ(k.requestsSeen(), 0u) << k.name;
            }
            strict->shutdown();
        }

        cfg.requireTls = false;
        Boxes none;
        auto lenient = clientFor(cfg, none);
        EXPECT_TRUE(lenient->sendToServer(kRegister, true).get()) << k.name;
        EXPECT_FALSE(lenient->usesTls()) << k.name;
        auto a = answer(*lenient, "PELORIN_USER_CONNECT_REQ");
        ASSERT_TRUE(a) << k.name;
        EXPECT_EQ(a->fields[2], "OK") << k.name;
        std::lock_guard<std::mutex> g(none.mutex);
        EXPECT_TRUE(none.texts.empty()) << k.name << ": " << none.texts.front();
        lenient->shutdown();
    }
    EXPECT_GE(silent.tlsAttempts.load(), 2);
}

// The command line's --require-tls: the admin's way by number stops at a service without TLS
// and says why; without the option the same command gets past the directory service.
TEST(DirectoryTls, RequireTlsOnTheCommandLine) {
    QTemporaryDir home, data;
    dirtest::Service noTls{data.path().toStdString(), {"--no-tls"}};
    const QString keyFile = data.path() + "/directory-pub.pem";
    const std::string kRefused = "does not answer TLS, and TLS is required";
    for (bool require : {true, false}) {
        // A settings file of its own: the user's RequireTLS must not decide the outcome.
        QStringList args{"HOME=" + home.path(),
                         "XDG_CONFIG_HOME=" + home.path() + "/config",
                         QString::fromStdString(PelorinBinary()),
                         "probe",
                         "--id",
                         "123456789",
                         "--directory",
                         "127.0.0.1:" + QString::number(noTls.port()),
                         "--directory-key",
                         keyFile,
                         "--timeout",
                         "5"};
        if (require) args << "--require-tls";
        CliRun r = RunPelorin(args, 180000, "/usr/bin/env");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err.find(kRefused) != std::string::npos, require) << r.err;
    }
}
