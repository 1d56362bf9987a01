// webDownload against a small HTTP responder on 127.0.0.1 (also playing a proxy).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QNetworkProxyFactory>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include "common/WebDownload.h"

namespace {

// Answers GET requests from a table of paths; records every request head it receives.
class HttpResponder : public QObject {
public:
    // One scripted answer: status code, body, and extra header lines pasted into the response
    // before Content-Length.
    struct Response {
        int status = 200;
        QByteArray body;
        QByteArray headers;  // extra header lines, each ending in CRLF
    };

    // Port 0 on the loopback address lets the system pick a free port; each accepted socket is
    // counted in connections, parsed by onData, and freed once the client disconnects.
    HttpResponder() {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::readyRead, s, [this, s] { onData(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QString hostPort() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }

    QMap<QString, Response> routes;  // by path
    // Any path missing from routes gets this 404 answer.
    Response fallback{404, "not here", {}};
    // Request heads without their closing blank line, in arrival order.
    QList<QByteArray> requests;
    int connections = 0;

private:
    // Bytes collect per socket until the blank line that ends a head; the request body is never
    // read. Every reply carries Content-Length and Connection: close and the socket is then
    // closed, so each request costs one connection.
    void onData(QTcpSocket* s) {
        QByteArray& buf = pending_[s];
        buf += s->readAll();
        qsizetype end = buf.indexOf("\r\n\r\n");
        if (end < 0) return;
        QByteArray head = buf.left(end);
        buf.remove(0, end + 4);
        requests << head;
        QByteArray target = head.split('\n').value(0).split(' ').value(1);
        QString path = QUrl(QString::fromLatin1(target)).path();  // also for absolute URIs
        Response r = routes.value(path, fallback);
        QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n" + r.headers +
                         "Content-Length: " + QByteArray::number(r.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + r.body;
        s->write(out);
        s->disconnectFromHost();
    }

    QTcpServer server_;
    QMap<QTcpSocket*, QByteArray> pending_;
};

// Finds the first header line whose name matches case-insensitively and returns its trimmed value,
// which also drops the CR left by splitting on LF; an absent header gives an empty array.
QByteArray header(const QByteArray& head, const QByteArray& name) {
    for (const QByteArray& line : head.split('\n')) {
        qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class WebDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // The folder carries a trailing slash, the form the tests join file names to.
        folder = tmp.path() + QLatin1Char('/');
        // The machine's own proxy settings must not steer these requests.
        for (const char* var : kProxyVars) {
            saved.insert(var, qgetenv(var));
            qunsetenv(var);
        }
    }
    void TearDown() override {
        // A variable saved as null is unset again; any other saved value is put back.
        for (auto it = saved.begin(); it != saved.end(); ++it) {
            if (it.value().isNull())
                qunsetenv(it.key().constData());
            else
                qputenv(it.key().constData(), it.value());
        }
    }
    // Routes requests for base through proxy; false when this system's proxy lookup ignores it.
    static bool useProxy(const HttpResponder& proxy, const QString& base) {
        // http_proxy stays set for the rest of the test until TearDown restores it; success needs
        // the first proxy Qt's lookup returns for base to carry the responder's port.
        qputenv("http_proxy", QStringLiteral("http://%1").arg(proxy.hostPort()).toLatin1());
        const auto found =
            QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl("http://" + base)));
        return !found.isEmpty() && found.first().port() == proxy.port();
    }

    static constexpr const char* kProxyVars[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                 "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                 "no_proxy",    "NO_PROXY"};
    QTemporaryDir tmp;
    QString folder;
    QMap<QByteArray, QByteArray> saved;
};

// A fixed seed gives the same bytes on every run, spread over all 256 values, so a save that
// alters or truncates bytes would differ.
QByteArray payload(int n) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char& c : b) c = char(gen.bounded(256));
    return b;
}

}  // namespace

TEST_F(WebDownloadTest, SavesTheFileAndSendsNoCacheHeaders) {
    HttpResponder http;
    const QByteArray body = payload(300000);
    http.routes.insert(QStringLiteral("/dl/setup.bin"), {200, body, {}});
    {
        // A file from an earlier download must be overwritten, not kept or appended to.
        QFile old(folder + QStringLiteral("setup.bin"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("previous download");
    }
    // The base address comes without a scheme.
    ASSERT_TRUE(webDownload(QStringLiteral("setup.bin"), http.hostPort() + "/dl/", folder));
    EXPECT_EQ(readAll(folder + QStringLiteral("setup.bin")), body);
    // No .processing file may remain after a successful download.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("setup.bin.processing")));
    ASSERT_EQ(http.requests.size(), 1);
    EXPECT_EQ(header(http.requests[0], "Pragma"), QByteArray("no-cache"));
    EXPECT_EQ(header(http.requests[0], "Cache-Control"), QByteArray("no-cache"));
}

TEST_F(WebDownloadTest, FollowsRedirects) {
    HttpResponder http;
    // The relative Location must be resolved against the first address, and the file keeps the
    // requested name.
    http.routes.insert(QStringLiteral("/old.bin"), {302, {}, "Location: /new.bin\r\n"});
    http.routes.insert(QStringLiteral("/new.bin"), {200, "moved content", {}});
    ASSERT_TRUE(webDownload(QStringLiteral("old.bin"), "http://" + http.hostPort() + "/", folder));
    EXPECT_EQ(readAll(folder + QStringLiteral("old.bin")), QByteArray("moved content"));
}

TEST_F(WebDownloadTest, ErrorsLeaveNoFile) {
    HttpResponder http;
    {
        QFile old(folder + QStringLiteral("gone.bin"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("stale");
    }
    // With no route the 404 fallback answers; the stale file must be removed, not left as if it
    // were the download.
    EXPECT_FALSE(webDownload(QStringLiteral("gone.bin"), http.hostPort() + "/", folder));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("gone.bin")));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("gone.bin.processing")));

    // Nobody listening.
    quint16 closedPort;
    {
        // The server closes when this scope ends, leaving a port with nobody listening.
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        closedPort = s.serverPort();
    }
    EXPECT_FALSE(webDownload(QStringLiteral("x.bin"),
                             QStringLiteral("127.0.0.1:%1/").arg(closedPort), folder));
    // The folder must be entirely empty: neither the x.bin attempt nor the earlier stale file
    // leaves anything behind.
    EXPECT_TRUE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(WebDownloadTest, EmptyDownloadCountsButLeavesNoFile) {
    HttpResponder http;
    http.routes.insert(QStringLiteral("/empty.bin"), {200, {}, {}});
    // A zero-length body counts as success but creates no file.
    EXPECT_TRUE(webDownload(QStringLiteral("empty.bin"), http.hostPort() + "/", folder));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("empty.bin")));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("empty.bin.processing")));
}

TEST_F(WebDownloadTest, UndeletableProcessingFileStopsBeforeFetching) {
    HttpResponder http;
    http.routes.insert(QStringLiteral("/setup.bin"), {200, "data", {}});
    // A non-empty folder under that name cannot be removed as a file.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("setup.bin.processing/inner")));
    EXPECT_FALSE(webDownload(QStringLiteral("setup.bin"), http.hostPort() + "/", folder));
    EXPECT_EQ(http.connections, 0);
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("setup.bin")));
}

TEST_F(WebDownloadTest, ThroughTheSystemProxy) {
    HttpResponder proxy;
    proxy.routes.insert(QStringLiteral("/dl/setup.bin"), {200, "via proxy", {}});
    // The .invalid domain never resolves, so the file can only arrive through the proxy.
    const QString base = QStringLiteral("download.pelorin.invalid/dl/");
    if (!useProxy(proxy, base)) GTEST_SKIP() << "the system proxy lookup ignores http_proxy here";
    ASSERT_TRUE(webDownload(QStringLiteral("setup.bin"), base, folder));
    EXPECT_EQ(readAll(folder + QStringLiteral("setup.bin")), QByteArray("via proxy"));
    ASSERT_EQ(proxy.requests.size(), 1);
    // The proxy receives the absolute URI as target, with the scheme added to the scheme-less
    // base.
    EXPECT_TRUE(
        proxy.requests[0].startsWith("GET http://download.pelorin.invalid/dl/setup.bin HTTP/1.1"));
    EXPECT_EQ(header(proxy.requests[0], "User-Agent"),
              QByteArray("Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1"));
}

TEST_F(WebDownloadTest, FailingProxyFallsBackToADirectFetch) {
    HttpResponder http;
    http.routes.insert(QStringLiteral("/setup.bin"), {200, "direct", {}});
    HttpResponder proxy;
    // Every request to this proxy gets 502, so success proves a second, direct request.
    proxy.fallback = {502, "bad gateway", {}};
    const QString base = http.hostPort() + "/";
    if (!useProxy(proxy, base)) GTEST_SKIP() << "the system proxy lookup bypasses 127.0.0.1 here";
    ASSERT_TRUE(webDownload(QStringLiteral("setup.bin"), base, folder));
    EXPECT_EQ(readAll(folder + QStringLiteral("setup.bin")), QByteArray("direct"));
    EXPECT_EQ(proxy.requests.size(), 1);
    EXPECT_EQ(http.requests.size(), 1);
}
