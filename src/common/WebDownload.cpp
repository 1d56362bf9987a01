/*
 * Downloads one file over HTTP into a temporary ".processing" file and then renames it into place.
 * webDownload clears earlier copies and picks the first usable system proxy for the base address.
 * It calls fetch through that proxy and, if that fails, once more directly. fetch runs a local
 * event loop that streams the reply into the open file until the request finishes. Each attempt
 * truncates the same partial file, so a failed proxy attempt leaves no data for the direct one.
 */
#include "common/WebDownload.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "common/Log.h"

namespace {
// Used as the transfer timeout, so the request is aborted after 10 seconds without any data.
constexpr int kTimeoutMs = 10000;
const char kProxyUserAgent[] = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1";

bool present(const QString& path) {
    QFileInfo fi(path);
    // isSymLink also catches dangling links, which exists() reports as absent.
    return fi.exists() || fi.isSymLink();
}

QString withScheme(const QString& address) {
    return address.contains(QLatin1String("://")) ? address : QStringLiteral("http://") + address;
}

bool fetch(const QUrl& url, const QNetworkProxy& proxy, const QString& userAgent,
           const QString& savePath, QString* error) {
    QFile out(savePath);
    // The output file is opened before any request, so a folder that cannot be written costs no
    // network traffic.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = out.errorString();
        return false;
    }
    QNetworkAccessManager nam;
    nam.setProxy(proxy);
    QNetworkRequest req(url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setRawHeader("Pragma", " no-cache ");
    req.setRawHeader("Cache-Control", " no-cache ");
    if (!userAgent.isEmpty()) req.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    req.setTransferTimeout(kTimeoutMs);

    QNetworkReply* reply = nam.get(req);
    bool writeFailed = false;
    // Called on each readyRead and once more after the finish for any remainder. A short write is
    // recorded, but the transfer still runs to its end.
    auto drain = [&] {
        QByteArray chunk = reply->readAll();
        if (!chunk.isEmpty() && out.write(chunk) != chunk.size()) writeFailed = true;
    };
    QEventLoop loop;
    QObject::connect(reply, &QIODevice::readyRead, &loop, drain);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished would never emit finished again, so the loop is skipped in
    // that case. User input is held back while the loop waits.
    if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    drain();
    bool ok = reply->error() == QNetworkReply::NoError && !writeFailed;
    if (!ok) *error = writeFailed ? out.errorString() : reply->errorString();
    delete reply;
    out.close();
    return ok;
}
}  // namespace

bool webDownload(const QString& file, const QString& base, const QString& folder) {
    const QString target = folder + file;
    const QString partial = target + QStringLiteral(".processing");
    // Old copies are removed first. If either one is still there afterwards, the download is
    // refused rather than mixing with it.
    QFile::remove(target);
    QFile::remove(partial);
    if (present(target) || present(partial)) return false;

    const QUrl url(withScheme(base + file));
    QNetworkProxy proxy(QNetworkProxy::NoProxy);
    QNetworkProxyQuery query(QUrl(withScheme(base)));
    // Takes the first proxy with a real type, host and port. A list holding only NoProxy entries
    // leaves a direct connection.
    for (const QNetworkProxy& p : QNetworkProxyFactory::systemProxyForQuery(query)) {
        if (p.type() != QNetworkProxy::NoProxy && p.type() != QNetworkProxy::DefaultProxy &&
            !p.hostName().isEmpty() && p.port() > 0) {
            proxy = p;
            break;
        }
    }

    bool ok = false;
    QString error;
    if (proxy.type() != QNetworkProxy::NoProxy) {
        const std::string name =
            (proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port())).toStdString();
        // Only the proxy attempt sends the fixed user agent; the direct attempt keeps Qt's
        // default.
        ok = fetch(url, proxy, QString::fromLatin1(kProxyUserAgent), partial, &error);
        if (ok)
            logLine('i', "comm", "get success with proxy(" + name + ")");
        else
            logLine('i', "comm", "get error with proxy(" + name + "):" + error.toStdString());
    }
    if (!ok) {
        ok = fetch(url, QNetworkProxy(QNetworkProxy::NoProxy), QString(), partial, &error);
        if (ok)
            logLine('i', "comm", "get success no proxy");
        else
            logLine('i', "comm", "get error no proxy:" + error.toStdString());
    }

    if (ok) {
        // If the rename fails, the partial file is removed and false is returned, even though the
        // data arrived.
        if (!QFile::rename(partial, target)) {
            QFile::remove(partial);
            return false;
        }
        // An empty download still returns true, but leaves no file behind.
        if (QFileInfo(target).size() == 0) QFile::remove(target);
    } else {
        QFile::remove(partial);
    }
    return ok;
}
