// Sending a local file, or a folder packed into an archive, on a thread of its own.
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/Log.h"
#include "common/ZipUtils.h"
#include "ftp/FtpEngine.h"
#include "ftp/FtpEngineShared.h"
#include "rfb/RfbConnection.h"
#include "rfb/RfbError.h"

namespace fs = std::filesystem;
using namespace ftp;
using namespace ftp::detail;

// ---------------------------------------------------------------- sending

bool FtpEngine::offerLocalFile(const std::string& source, const std::string& rawDestFolder,
                               const std::string& rawName) {
    DeferredEvents deferred(events_);
    std::unique_lock<std::mutex> g(mutex_);
    if (state_ != State::Idle) {
        sendFailed_ = true;
        logLine('e', kTag, "file transfer: a transfer is already running");
        return false;
    }
    g.unlock();
    joinSender();
    g.lock();
    sendRunning_ = true;
    sendFailed_ = false;
    abortRequested_ = false;
    serverAborted_ = false;
    std::string src = source;
    while (src.size() > 1 && (src.back() == '/' || src.back() == '\\')) src.pop_back();
    bool temporary = false;
    QFileInfo info(QString::fromStdString(src));
    if (info.isDir()) {
        QString zip = QDir(QString::fromStdString(tempFolder))
                          .filePath(QString::fromUtf8(kDirMarker) + info.fileName() + ".zip");
        QString why;
        if (!zipFolder(info.absoluteFilePath(), zip, rfb_.desktopUnix(), true, &why)) {
            // Nothing is offered for a folder that could not be packed.
            QFile::remove(zip);
            sendRunning_ = false;
            sendFailed_ = true;
            deferred.status(" > Error - File NOT sent");
            deferred.history(" > Error - Folder: <" + src +
                             "> could not be packed: " + why.toStdString());
            deferred([](FtpEvents& e) { e.transferEnded(true, false); });
            return false;
        }
        src = zip.toStdString();
        temporary = true;
        info = QFileInfo(zip);
    }
    if (!info.isFile() || !info.isReadable()) {
        sendRunning_ = false;
        sendFailed_ = true;
        deferred.status(" > Error - File NOT sent");
        deferred.history(" > ERROR opening Local File: <" + src);
        deferred([](FtpEvents& e) { e.transferEnded(true, false); });
        return false;
    }
    int64_t size = info.size();
    std::string name = !rawName.empty() && !temporary
                           ? rawName
                           : encodeRemoteName(info.fileName().toStdString(), rfb_.desktopUnix());
    std::string when = "," + formatWireTime(info.lastModified().toSecsSinceEpoch());
    sendSource_ = src;
    sendTemporary_ = temporary;
    state_ = State::Offering;
    try {
        Bytes hi(4);
        uint64_t wideSize = uint64_t(size);
        hi[0] = uint8_t(wideSize >> 56);
        hi[1] = uint8_t(wideSize >> 48);
        hi[2] = uint8_t(wideSize >> 40);
        hi[3] = uint8_t(wideSize >> 32);
        // The offer and the high word of its size are one unit on the wire.
        std::lock_guard<std::recursive_mutex> wl(rfb_.stream()->writeLock());
        write(kFileTransferOffer, 0, uint32_t(wideSize),
              rawDestFolder + name + when + std::string(1, '\0'));
        rfb_.stream()->write(hi, -1, true);
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
        state_ = State::Idle;
        sendRunning_ = false;
        sendFailed_ = true;
        if (temporary) QFile::remove(QString::fromStdString(src));
        deferred.status(" > Error - File NOT sent");
        deferred([](FtpEvents& e) { e.transferEnded(true, false); });
        return false;
    }
    return true;
}

void FtpEngine::readOfferAnswer() {
    int32_t r = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    std::string text;
    readPayload(len, kMaxTextLength, text);
    logLine('v', kTag, text);
    DeferredEvents deferred(events_);
    std::lock_guard<std::mutex> g(mutex_);
    if (state_ != State::Offering) {
        logLine('v', kTag, "file transfer: offer answer without an offer, ignored");
        return;
    }
    deferred([](FtpEvents& e) { e.transferBusy(); });
    if (r == -1) {
        state_ = State::Idle;
        sendRunning_ = false;
        sendFailed_ = true;
        deferred.status("Remote file not available for writing.");
        deferred.history(" > Error - Remote file not available for writing.");
        if (sendTemporary_) QFile::remove(QString::fromStdString(sendSource_));
        deferred([](FtpEvents& e) { e.transferEnded(true, false); });
        return;
    }
    state_ = State::Sending;
    if (sender_.joinable()) sender_.join();
    sender_ = std::thread(&FtpEngine::senderTask, this, sendSource_, sendTemporary_);
}

void FtpEngine::joinSender() {
    if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

void FtpEngine::senderTask(std::string source, bool temporary) {
    bool ok = true;
    std::string why;
    int64_t fileSize = 0;
    try {
        std::ifstream in(toPath(source), std::ios::binary);
        if (!in) throw RfbError("cannot open " + source);
        fileSize = int64_t(fs::file_size(toPath(source)));
        progressWireBytes_ = 0;
        progressStartMs_ = nowMs();
        progressLastMs_ = progressStartMs_;
        bool compress = true;
        std::vector<char> raw(kChunkSize);
        std::vector<Bytef> packed(compressBound(uLong(kChunkSize)));
        // One deflate state for the whole file, reset per chunk: each chunk is still one
        // complete zlib stream, without a fresh 256 KiB state for every 8 KiB.
        z_stream zs{};
        if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) compress = false;
        struct DeflateEnd {
            z_stream& z;
            bool active;
            ~DeflateEnd() {
                if (active) deflateEnd(&z);
            }
        } end{zs, compress};
        int64_t total = 0;
        for (;;) {
            in.read(raw.data(), std::streamsize(raw.size()));
            size_t read = size_t(in.gcount());
            if (read == 0) {
                if (in.bad()) throw RfbError("read error in " + source);
                break;
            }
            total += int64_t(read);
            size_t packedSize = 0;
            bool packedOk = false;
            if (compress) {
                deflateReset(&zs);
                zs.next_in = reinterpret_cast<Bytef*>(raw.data());
                zs.avail_in = uInt(read);
                zs.next_out = packed.data();
                zs.avail_out = uInt(packed.size());
                if (deflate(&zs, Z_FINISH) == Z_STREAM_END && zs.total_out <= read) {
                    packedOk = true;
                    packedSize = size_t(zs.total_out);
                } else {
                    compress = false;  // it would grow: the rest goes raw
                }
            }
            std::string data = packedOk
                                   ? std::string(reinterpret_cast<char*>(packed.data()), packedSize)
                                   : std::string(raw.data(), read);
            write(kFilePacket, 0, packedOk ? 1 : 0, data);
            progressWireBytes_ += int64_t(data.size()) + 12;
            reportProgress(nullptr, total, fileSize, true, false);
            if (abortRequested_.exchange(false)) {
                ok = false;
                why = "File Sending Interrupted";
                logLine('e', kTag, why);
                break;
            }
            if (serverAborted_) {
                ok = false;
                why = "aborted by the remote machine";
                break;
            }
            if (slowSend && slowSend()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    } catch (const std::exception& e) {
        ok = false;
        why = e.what();
        logLine('e', kTag, why);
    }
    try {
        write(ok ? kEndOfFile : kAbortFileTransfer, 0, 0, std::string());
    } catch (const std::exception& e) {
        ok = false;
        logLine('e', kTag, e.what());
    }
    if (temporary) {
        std::error_code ec;
        fs::remove(toPath(source), ec);
    }
    DeferredEvents deferred(events_);
    std::lock_guard<std::mutex> g(mutex_);
    state_ = State::Idle;
    sendFailed_ = !ok;
    sendRunning_ = false;
    if (ok) {
        deferred([](FtpEvents& e) { e.progress(100); });
        deferred.status(" > File sent");
        deferred.history(
            " > File: <" + source +
            "> was sent to Remote Machine. Note: data may still be buffered/in transit. "
            "Wait for remote listing...");
    } else {
        deferred.status(" > Error - File NOT sent");
        deferred.history(" > Error - File: <" + source +
                         "> was not correctly sent (aborted or error). Data may still be "
                         "buffered/in transit. Wait for remote listing...");
        if (!why.empty()) deferred.history(" > " + why);
    }
    deferred([ok](FtpEvents& e) { e.transferEnded(true, ok); });
}
