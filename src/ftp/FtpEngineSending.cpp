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
    // state_ is shared with receiving, so a running receive also blocks an offer.
    if (state_ != State::Idle) {
        sendFailed_ = true;
        logLine('e', kTag, "file transfer: a transfer is already running");
        return false;
    }
    // The lock is dropped while the previous sender thread is joined, because senderTask takes
    // mutex_ before it ends and would otherwise wait forever.
    g.unlock();
    joinSender();
    g.lock();
    sendRunning_ = true;
    sendFailed_ = false;
    abortRequested_ = false;
    serverAborted_ = false;
    std::string src = source;
    while (src.size() > 1 && (src.back() == '/' || src.back() == '\\')) src.pop_back();
    sendShownSource_ = src;
    sendNote_.clear();
    renameRetried_ = false;
    bool temporary = false;
    QFileInfo info(QString::fromStdString(src));
    if (info.isDir()) {
        // A folder is packed into tempFolder as an archive named kDirMarker plus the folder name
        // plus ".zip"; the archive is deleted once the send is over.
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
    // The caller's raw name is used only for plain files; an archive is always offered under its
    // own encoded file name.
    std::string name = !rawName.empty() && !temporary
                           ? rawName
                           : encodeRemoteName(info.fileName().toStdString(), rfb_.desktopUnix());
    // The modification time follows a comma, which is the form readFileHeader parses on the
    // receiving side.
    std::string when = "," + formatWireTime(info.lastModified().toSecsSinceEpoch());
    sendRawFolder_ = rawDestFolder;
    sendRawName_ = name;
    // A folder archive keeps its marker: that name is what makes a server unpack it.
    sendRawPart_ = temporary ? name : std::string(kPartMarker) + name;
    sendSource_ = src;
    sendTemporary_ = temporary;
    state_ = State::Offering;
    try {
        // The high 32 bits of the size are sent big-endian after the offer; e.g. 0x100000010 gives
        // 00 00 00 01 here, with 0x10 as the low word in write's value.
        Bytes hi(4);
        uint64_t wideSize = uint64_t(size);
        hi[0] = uint8_t(wideSize >> 56);
        hi[1] = uint8_t(wideSize >> 48);
        hi[2] = uint8_t(wideSize >> 40);
        hi[3] = uint8_t(wideSize >> 32);
        // The offer and the high word of its size are one unit on the wire.
        std::lock_guard<std::recursive_mutex> wl(rfb_.stream()->writeLock());
        // The offer text is the destination folder, the part name and the time, ended by a NUL.
        write(kFileTransferOffer, 0, uint32_t(wideSize),
              rawDestFolder + sendRawPart_ + when + std::string(1, '\0'));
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
    // The answer text is read and logged even when it is ignored; a failed readPayload is not
    // checked here.
    readPayload(len, kMaxTextLength, text);
    logLine('v', kTag, text);
    DeferredEvents deferred(events_);
    std::lock_guard<std::mutex> g(mutex_);
    if (state_ != State::Offering) {
        logLine('v', kTag, "file transfer: offer answer without an offer, ignored");
        return;
    }
    deferred([](FtpEvents& e) { e.transferBusy(); });
    // -1 means the server will not take the file; nothing is sent and a temporary archive is
    // deleted.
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
    // The previous thread is joined before sender_ is reassigned, since assigning to a joinable
    // std::thread terminates the program.
    if (sender_.joinable()) sender_.join();
    sender_ = std::thread(&FtpEngine::senderTask, this, sendSource_, sendTemporary_);
}

void FtpEngine::joinSender() {
    if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

// Runs on sender_. It reads the file in kChunkSize pieces, sends each one as a kFilePacket whose
// value is 1 when the piece is compressed, and finally hands the result back under mutex_.
void FtpEngine::senderTask(std::string source, bool temporary) {
    bool ok = true;
    std::string why;
    int64_t fileSize = 0;
    try {
        std::ifstream in(toPath(source), std::ios::binary);
        if (!in) throw RfbError("cannot open " + source);
        fileSize = int64_t(fs::file_size(toPath(source)));
        // The progress counters are reset here on the sender thread, not when the offer was made.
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
        // The guard frees the deflate state on every exit from the try block, including
        // exceptions, but only if deflateInit succeeded.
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
            // A read of 0 bytes ends the loop; only a bad stream makes it an error rather than the
            // end of the file.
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
                // A piece is sent compressed only if deflate finishes and the output is no larger
                // than the input. For example, an 8192-byte piece that deflates to 8300 bytes goes
                // raw, and so does every piece after it.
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
            // abortRequested_ is cleared when it is read; the stop sends kAbortFileTransfer
            // instead of kEndOfFile.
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
            // slowSend is an optional hook; when it returns true, each chunk is followed by a 25
            // ms pause.
            if (slowSend && slowSend()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    } catch (const std::exception& e) {
        ok = false;
        why = e.what();
        logLine('e', kTag, why);
    }
    try {
        // Every path, including a thrown exception, ends with either kEndOfFile or
        // kAbortFileTransfer; if that write fails, the send counts as failed.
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
    if (state_ != State::Sending) return;  // the connection ended it meanwhile
    try {
        if (!ok) {
            // The server keeps what arrived under the part name; the old file stays as it was.
            if (!temporary) ownCommand(kCFileDelete, sendRawFolder_ + sendRawPart_);
        } else {
            // In Finishing, the answer to the rename or listing below decides the outcome, through
            // ownCommandAnswered or ownListingAnswered.
            state_ = State::Finishing;
            // A server that unpacks folders removes the archive; one that does not keeps it.
            if (temporary)
                ownListing(sendRawFolder_);
            else
                ownCommand(kCFileRename,
                           sendRawFolder_ + sendRawPart_ + "*" + sendRawFolder_ + sendRawName_);
            // Success returns without finishSend; the transfer ends only when that answer arrives.
            return;
        }
    } catch (const std::exception& e) {
        ok = false;
        why = e.what();
        logLine('e', kTag, why);
    }
    finishSend(deferred, ok, why);
}

// This is the only place the send's final state, history and transferEnded(true, ok) are set. It
// runs with mutex_ held.
void FtpEngine::finishSend(DeferredEvents& deferred, bool ok, const std::string& why) {
    const std::string& source = sendShownSource_;
    state_ = State::Idle;
    sendFailed_ = !ok;
    sendRunning_ = false;
    if (ok) {
        deferred([](FtpEvents& e) { e.progress(100); });
        deferred.status(" > File sent");
        deferred.history(" > File: <" + source + "> was sent to Remote Machine.");
        if (!sendNote_.empty()) deferred.history(" > " + sendNote_);
    } else {
        deferred.status(" > Error - File NOT sent");
        deferred.history(" > Error - File: <" + source +
                         "> was not correctly sent (aborted or error).");
        if (!why.empty()) deferred.history(" > " + why);
    }
    deferred([ok](FtpEvents& e) { e.transferEnded(true, ok); });
}

bool FtpEngine::ownCommandAnswered(DeferredEvents& deferred, int kind, bool ok) {
    // Outside Finishing, an own command is a clean-up after a failed send, and its answer is just
    // swallowed. This method returns true on every path.
    if (state_ != State::Finishing) return true;  // a clean-up after a failed send
    try {
        if (kind == kAFileDelete) return true;  // the old file, before the second rename
        if (kind != kAFileRename) return true;
        if (ok) {
            finishSend(deferred, true, std::string());
            return true;
        }
        if (sendTemporary_) {
            // The folder archive keeps its marked name: it is still all there.
            sendNote_ =
                "The remote machine does not unpack folders; the folder arrived as the "
                "archive " +
                decodeRemoteName(sendRawPart_, rfb_.desktopUnix());
            finishSend(deferred, true, std::string());
            return true;
        }
        // The first failed rename deletes the target and then renames again. If that also fails,
        // the part file is deleted and the send fails.
        if (!renameRetried_) {
            // Servers whose rename does not replace: the old file goes only now that the new
            // one is complete beside it.
            renameRetried_ = true;
            ownCommand(kCFileDelete, sendRawFolder_ + sendRawName_);
            ownCommand(kCFileRename,
                       sendRawFolder_ + sendRawPart_ + "*" + sendRawFolder_ + sendRawName_);
            return true;
        }
        ownCommand(kCFileDelete, sendRawFolder_ + sendRawPart_);
        finishSend(deferred, false,
                   "the remote machine could not give the file its name " +
                       decodeRemoteName(sendRawName_, rfb_.desktopUnix()));
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
        finishSend(deferred, false, e.what());
    }
    return true;
}

bool FtpEngine::ownListingAnswered(DeferredEvents& deferred, const std::vector<FtpEntry>* dirs,
                                   const std::vector<FtpEntry>* files) {
    if (state_ == State::Walking) {
        walkListing(deferred, dirs, files);
        return true;
    }
    // Outside Walking and Finishing, an own listing's answer is swallowed.
    if (state_ != State::Finishing) return true;
    bool kept = false;
    // taken searches both folders and files for an exact raw name; a null vector is skipped.
    auto taken = [&](const std::string& raw) {
        for (auto* set : {dirs, files})
            if (set)
                for (auto& e : *set)
                    if (e.raw == raw) return true;
        return false;
    };
    // If the archive's marked name is gone from the listing, the server unpacked it, and the send
    // has succeeded.
    kept = taken(sendRawPart_);
    if (!kept) {
        finishSend(deferred, true, std::string());
        return true;
    }
    // Kept as it is: give it a name that says what it is, without replacing anything.
    std::string base = sendRawPart_.substr(std::string(kDirMarker).size());
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".zip") == 0)
        base.resize(base.size() - 4);
    std::string name = base + ".zip";
    for (int n = 2; taken(name) && n < 1000; n++) name = base + " (" + std::to_string(n) + ").zip";
    sendRawName_ = name;
    sendNote_ = "The remote machine does not unpack folders; the folder arrived as the archive " +
                decodeRemoteName(name, rfb_.desktopUnix());
    renameRetried_ = true;
    try {
        // The rename's answer reaches ownCommandAnswered. Since sendTemporary_ is set, it ends the
        // send as a success whether or not the rename worked.
        ownCommand(kCFileRename, sendRawFolder_ + sendRawPart_ + "*" + sendRawFolder_ + name);
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
        finishSend(deferred, false, e.what());
    }
    return true;
}
