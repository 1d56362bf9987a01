/*
 * Handles the engine's side of one file-transfer session: building and writing type-7 requests,
 * reading incoming messages and sending each to a handler by content type, throttled progress
 * reports, and ending a transfer on a Stop, a server abort or a lost connection. `state_` and the
 * transfer's files are guarded by `mutex_`, while the running and failed flags are atomics that
 * other threads poll. Handlers that hold `mutex_` queue their events in a `DeferredEvents`
 * declared before the `lock_guard`, so it is destroyed only after the lock is released. Any write
 * is refused with an `RfbError` unless the server accepts file-transfer messages.
 */
#include "ftp/FtpEngine.h"

#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/Log.h"
#include "ftp/FtpEngineShared.h"
#include "rfb/RfbConnection.h"
#include "rfb/RfbError.h"
#include "rfb/SecureVncRelay.h"
#include "ui/UiUtils.h"

namespace fs = std::filesystem;
using namespace ftp;
using namespace ftp::detail;

namespace {
std::string speedText(int64_t bytes, int64_t startMs) {
    // The elapsed time is held at 1 ms or more to avoid dividing by zero. For example, 500000
    // bytes over 2000 ms gives 250000 bytes per second before formatting, and a negative rate is
    // shown as 0.
    int64_t ms = std::max<int64_t>(1, nowMs() - startMs);
    int64_t perSec = roundHalfAway(double(bytes) * 1000.0 / double(ms));
    return formatSize(uint64_t(std::max<int64_t>(0, perSec)), 1) + "/s";
}
}  // namespace

FtpEngine::FtpEngine(RfbConnection& rfb, FtpEvents* events)
    : tempFolder(QDir::tempPath().toStdString()), rfb_(rfb), events_(events) {}

// Under the lock, an unfinished part file is closed and deleted. `serverAborted_` is then raised
// before the sender is joined, as `connectionLost` does, and zlib is released only if the inflater
// was set up.
FtpEngine::~FtpEngine() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (partFile_) {
            std::fclose(partFile_);
            partFile_ = nullptr;
            std::error_code ec;
            fs::remove(toPath(partPath_), ec);
        }
    }
    serverAborted_ = true;
    joinSender();
    if (inflaterReady_) inflateEnd(&inflater_);
}

FtpEngine::State FtpEngine::state() const {
    std::lock_guard<std::mutex> g(mutex_);
    return state_;
}

bool FtpEngine::waitIdle(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Idle means state Idle with neither running flag set. The deadline is checked only after that
    // test, so `waitIdle(0)` on an idle engine returns true.
    while (state() != State::Idle || sendRunning_ || receiveRunning_) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---------------------------------------------------------------- writing

bool FtpEngine::serverTakesFileTransfer() const {
    return rfb_.serverAcceptsMessage(rfbFileTransfer);
}

void FtpEngine::write(uint8_t contentType, uint16_t param, uint32_t size, const std::string& data) {
    // Both failures throw and nothing is written; every caller in this file catches the exception
    // and logs it.
    if (!rfb_.stream()) throw RfbError("not connected");
    // Some servers (TigerVNC) end the session on a message type they do not know.
    if (!serverTakesFileTransfer())
        throw RfbError("the server does not offer file transfer; nothing was sent");
    rfb_.stream()->write(buildMessage(contentType, param, size, data), rfbFileTransfer, true);
}

void FtpEngine::writeText(uint8_t contentType, uint16_t param, uint32_t size,
                          const std::string& text) {
    // The text goes out with a terminating NUL byte; the size field is passed as given, not
    // derived from the text.
    write(contentType, param, size, text + std::string(1, '\0'));
}

void FtpEngine::requestPermission() {
    // A new request clears any Stop left from before.
    sessionRequested_ = true;
    abortRequested_ = false;
    // Without server support the refusal is reported directly, with nothing written, since no lock
    // is held here.
    if (!serverTakesFileTransfer()) {
        logLine('i', kTag, "file transfer not offered by the server: not requested");
        accessAllowed_ = false;
        if (events_) events_->accessRefused();
        return;
    }
    try {
        // The permission request goes out as an abort message with param 3; the server's answer is
        // handled by `readAccessAnswer`.
        write(kAbortFileTransfer, 3, 0, std::string());
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::startSession() {
    try {
        write(kFileTransferSessionStart, 0, 0, std::string());
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::endSession() {
    try {
        write(kFileTransferSessionEnd, 0, 0, std::string());
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
    // Cleared even when the write failed, so the next window asks for permission again.
    sessionRequested_ = false;
}

// ---------------------------------------------------------------- reading

bool FtpEngine::readPayload(uint32_t len, uint32_t limit, std::string& out) {
    out.clear();
    // An oversized payload is read and discarded rather than left in the stream, so the next
    // message starts at the right byte; the caller gets false and an empty string.
    if (len > limit) {
        logLine('e', kTag,
                "file transfer: " + std::to_string(len) + " data bytes announced, skipped");
        skip(len);
        return false;
    }
    Bytes b;
    if (len > 0) rfb_.stream()->readBytes(b, 0, int(len));
    out.assign(b.begin(), b.begin() + len);
    return true;
}

void FtpEngine::skip(int64_t len) {
    Bytes piece;
    while (len > 0) {
        // Reads in pieces of at most 65536 bytes; for example, 150000 bytes are read as 65536,
        // 65536 and 18928.
        int n = int(std::min<int64_t>(len, 65536));
        rfb_.stream()->readBytes(piece, 0, n);
        len -= n;
    }
}

void FtpEngine::readMessage() {
    SecureVncStream& dsm = *rfb_.stream();
    int ct = dsm.readByte();
    int p0 = dsm.readByte();
    int p1 = dsm.readByte();
    // The parameter is two bytes, low byte first: 0x10 then 0x02 give 0x0210, which is 528.
    int param = p0 | p1 << 8;
    switch (ct) {
        case kDirPacket:
            readDirPacket(param);
            break;
        case kFileHeader:
            readFileHeader();
            break;
        case kFilePacket:
            readFileChunk();
            break;
        case kEndOfFile:
            readEndOfFile();
            break;
        case kAbortFileTransfer:
            readServerAbort();
            break;
        case kFileAcceptHeader:
            readOfferAnswer();
            break;
        case kCommandReturn:
            readCommandReturn(param);
            break;
        case kFileTransferAccess:
            readAccessAnswer();
            break;
        default: {
            // Checksums and anything unknown: every message carries size, length and data,
            // so skipping by the length keeps the stream in step.
            if (ct != kFileChecksums) logLine('v', kTag, "ContentType: " + std::to_string(ct));
            // The size field is read and ignored; only the length decides how much is skipped.
            // Checksum messages are skipped without a log line.
            dsm.readInt();
            skip(uint32_t(dsm.readInt()));
            break;
        }
    }
}

void FtpEngine::readAccessAnswer() {
    int32_t size = rfb_.stream()->readInt();
    skip(uint32_t(rfb_.stream()->readInt()));
    DeferredEvents deferred(events_);
    // The answer travels in the size field. `notOffered_` is recomputed on every answer, so a
    // later grant clears it.
    notOffered_ = size == kRelayFileTransferNotOffered;
    if (size == -1 || notOffered_) {
        accessAllowed_ = false;
        deferred([](FtpEvents& e) { e.accessRefused(); });
        return;
    }
    accessAllowed_ = true;
    // After a grant, the session is started and the drive list is requested before the window
    // hears of the grant.
    startSession();
    listRemoteDrives();
    deferred([](FtpEvents& e) { e.accessGranted(); });
}

// ---------------------------------------------------------------- progress

void FtpEngine::reportProgress(DeferredEvents* deferred, int64_t done, int64_t total, bool sending,
                               bool force) {
    int64_t now = nowMs();
    // Unless forced, a report within `progressIntervalMs` of the last one (300 by default) is
    // dropped.
    if (!force && now - progressLastMs_ <= progressIntervalMs) return;
    progressLastMs_ = now;
    // For example, 1234567 of 5000000 bytes is 24.69% and rounds to 25. A total of 0 counts as
    // 100%, and the result is held within 0 to 100.
    int percent = total > 0 ? int(roundHalfAway(double(done) * 100.0 / double(total))) : 100;
    percent = std::clamp(percent, 0, 100);
    std::string text = (sending ? ">>> Sending File: " + shortenFileName(sendSource_, 80)
                                : ">>> Receiving File: " + shortenFileName(finalPath_, 80)) +
                       " - Size: " + formatCount(total) + " bytes" +
                       " - Progress: " + std::to_string(percent) + "%" +
                       " - Speed: " + speedText(progressWireBytes_, progressStartMs_);
    int64_t elapsed = now - progressStartMs_;
    // A caller holding `mutex_` passes `deferred`, so the events are queued until the lock is
    // gone; otherwise they go straight to `events_`.
    if (deferred) {
        (*deferred)([percent, done, total, elapsed](FtpEvents& e) {
            e.progress(percent);
            e.progressBytes(done, total, elapsed);
        });
        deferred->status(text);
    } else if (events_) {
        events_->progress(percent);
        events_->progressBytes(done, total, elapsed);
        events_->status(text);
    }
}

void FtpEngine::readServerAbort() {
    int32_t size = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    // The payload is skipped before anything else so the stream stays in step whatever the state.
    skip(len);
    (void)size;
    DeferredEvents deferred(events_);
    std::lock_guard<std::mutex> g(mutex_);
    logLine('v', kTag,
            std::string("rfbAbortFileTransfer: fFileReceptionRunning=") +
                (receiveRunning_ ? "True" : "False") +
                " fAbort=" + (abortRequested_ ? "True" : "False") +
                " fFileReceptionError=" + (receiveFailed_ ? "True" : "False"));
    switch (state_) {
        case State::Requesting:
        case State::Receiving:
        case State::Walking:
            // The server ended the reception itself, so no abort is sent back.
            failReception(deferred, "aborted by the remote machine", false);
            break;
        case State::Offering:
            state_ = State::Idle;
            sendRunning_ = false;
            sendFailed_ = true;
            if (sendTemporary_) QFile::remove(QString::fromStdString(sendSource_));
            deferred.status(" > Error - File NOT sent");
            deferred.history(" > Error - transfer aborted by the remote machine");
            deferred([](FtpEvents& e) { e.transferEnded(true, false); });
            break;
        case State::Sending:
            // Only the flag is set here; the sending thread is expected to stop on it.
            serverAborted_ = true;
            break;
        case State::Finishing:
        case State::Idle:
            break;
    }
}

void FtpEngine::abort() {
    // The flag is set before the lock, so a running sender can see it. The cases handled directly
    // here clear it again.
    abortRequested_ = true;
    DeferredEvents deferred(events_);
    std::lock_guard<std::mutex> g(mutex_);
    switch (state_) {
        case State::Requesting:
        case State::Receiving:
        case State::Walking:
            abortRequested_ = false;
            // Walking is excluded from telling the server.
            failReception(deferred, "File Receiving Interrupted", state_ != State::Walking);
            break;
        case State::Offering:
            abortRequested_ = false;
            try {
                write(kAbortFileTransfer, 0, 0, std::string());
                // A server may have opened the part file on the offer already.
                if (!sendTemporary_) ownCommand(kCFileDelete, sendRawFolder_ + sendRawPart_);
            } catch (const std::exception& e) {
                logLine('e', kTag, e.what());
            }
            state_ = State::Idle;
            sendRunning_ = false;
            sendFailed_ = true;
            if (sendTemporary_) QFile::remove(QString::fromStdString(sendSource_));
            deferred.status(" > Error - File NOT sent");
            deferred([](FtpEvents& e) { e.transferEnded(true, false); });
            break;
        case State::Sending:    // the sender honours the flag after its current chunk
        case State::Finishing:  // all of it is there: only its name is still to come
        case State::Idle:
            break;
    }
}

void FtpEngine::connectionLost() {
    {
        DeferredEvents deferred(events_);
        std::lock_guard<std::mutex> g(mutex_);
        // Every state that has a transfer in flight is ended as failed. Sending is left to the
        // `serverAborted_` flag and the join below.
        if (state_ == State::Requesting || state_ == State::Receiving || state_ == State::Walking)
            failReception(deferred, "connection lost", false);
        else if (state_ == State::Offering) {
            state_ = State::Idle;
            sendRunning_ = false;
            sendFailed_ = true;
            deferred([](FtpEvents& e) { e.transferEnded(true, false); });
        } else if (state_ == State::Finishing) {
            finishSend(deferred, false, "connection lost");
        }
        // The queues of waiting command and listing answers are emptied, because no answers will
        // arrive for them.
        commandOwners_.clear();
        listingOwners_.clear();
        serverAborted_ = true;
    }
    // The sender is joined only after the block has released both the lock and the deferred
    // events.
    joinSender();
}
