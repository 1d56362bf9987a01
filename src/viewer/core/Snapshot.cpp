/*
 * Connects to an RFB server without a window, waits for the first update that covers the whole
 * framebuffer, and saves that framebuffer as a PNG. The options are copied into
 * ConnectionSettings, and a SessionDriver reports to a HeadlessHost. A polling loop then watches
 * the host's counters and flags until a full frame arrives, the session ends, or the deadline
 * passes. The image is saved under the framebuffer lock, the connection is closed, and any failure
 * becomes error text with return code 1. The second overload prints that text to standard error.
 */
#include "viewer/core/Snapshot.h"

#include <QImage>
#include <QString>
#include <chrono>
#include <cstdio>

#include "common/Log.h"
#include "common/TimingMarks.h"
#include "rfb/RsaKey.h"
#include "viewer/core/HeadlessHost.h"
#include "viewer/core/SessionDriver.h"

int runSnapshot(const SnapshotOptions& o, std::string& error) {
    ColorModel model = C24bit;
    // An unknown colour name fails here, before any connection is attempted.
    if (!ColorModelTraits::fromName(o.color, model)) {
        error = "unknown colour model: " + o.color;
        return 1;
    }
    ConnectionSettings settings;
    settings.address = o.host;
    settings.port = o.port;
    settings.password = o.password;
    settings.userName = o.user;
    settings.repeaterId = o.repeaterId;
    settings.pairingToken = o.pairingToken;
    settings.secureVnc = o.secureVnc;
    // The DER key bytes reach the settings as hex text, and an empty key gives empty text.
    settings.clientAuthPrivateKey = bytesToHexText(o.clientKey);
    settings.colorModel = model;
    settings.encoding = o.encoding;
    settings.jpegQuality = o.quality;

    HeadlessHost host;
    bool empty = true, saved = false;
    {
        // The block limits the driver's lifetime, so it is gone before the empty and saved checks
        // and the log line run.
        SessionDriver driver(&host, nullptr);
        driver.socket()->ipv6 = o.ipv6;
        if (o.timeoutSec > 0)
            driver.readTimeoutMs = driver.handshakeTimeoutMs = o.timeoutSec * 1000;
        driver.partnerWaitMs = o.partnerWaitSec * 1000;
        driver.initialize(&settings);
        // The wait for a partner at the repeater has its own bound and words.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(o.timeoutSec > 0 ? o.timeoutSec : 120) +
                        std::chrono::seconds(o.partnerWaitSec);
        // The deadline is the timeout plus the partner wait. For example, timeoutSec 0 and
        // partnerWaitSec 30 allow 120 + 30 = 150 seconds.
        bool done = false, failed = false;
        // Each pass waits at most 200 ms and then re-reads the flags under the host lock. A host
        // that never signals still lets the deadline end the loop.
        while (!done && !failed && std::chrono::steady_clock::now() < deadline) {
            host.waitUntil(
                [&] {
                    return host.fullFrames > 0 || host.closeRequested || host.reconnectRequested;
                },
                200);
            std::lock_guard<std::recursive_mutex> g(host.lock());
            done = host.fullFrames > 0;
            // A driver whose task has completed without a full frame also counts as a failure, so
            // the loop stops without waiting for the deadline.
            failed = host.closeRequested || host.reconnectRequested || driver.isTaskComplete();
        }
        if (done) {
            timingMark("admin: full frame");
            // Written straight from the framebuffer: a copy would double what a large desktop
            // costs.
            std::lock_guard<std::mutex> g(driver.framebufferLock());
            // A missing framebuffer or a null image leaves empty true, which later yields "The
            // framebuffer is empty".
            if (driver.framebuffer() && !driver.framebuffer()->image().isNull()) {
                empty = false;
                saved = driver.framebuffer()->image().save(QString::fromStdString(o.output), "PNG");
            }
        }
        // The connection is closed whether or not a frame came, before the error text is chosen.
        driver.closeConnection(true);
        driver.isTaskCanceled = true;
        if (!done) {
            std::lock_guard<std::recursive_mutex> g(host.lock());
            // With no status texts, last is empty, so neither prefix below can match.
            const std::string last = host.statusTexts.empty() ? "" : host.statusTexts.back();
            // rfind at position 0 is a prefix test. The engine's own failure text is passed on
            // unchanged; otherwise failed chooses between the early-end and time-out messages.
            if (last.rfind("VNC connection failed!", 0) == 0 ||
                last.rfind("VNC authentication failed!", 0) == 0)
                error = last;
            else if (failed)
                error = "VNC connection failed!\nThe connection ended before a full frame came";
            else
                error = "VNC connection failed!\nNo full frame within the time allowed";
            return 1;
        }
    }
    if (empty) {
        error = "The framebuffer is empty";
        return 1;
    }
    if (!saved) {
        error = "Cannot write " + o.output;
        return 1;
    }
    timingMark("admin: picture written");
    logLine('i', "SessionDriver", "snapshot written to " + o.output);
    return 0;
}

// The same run, with any error text printed on its own line to standard error.
int runSnapshot(const SnapshotOptions& o) {
    std::string error;
    int rc = runSnapshot(o, error);
    if (rc != 0) std::fprintf(stderr, "%s\n", error.c_str());
    return rc;
}
