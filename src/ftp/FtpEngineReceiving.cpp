// Receiving a remote file, or a folder as an archive unpacked on arrival, into a part file
// that takes the final name only when complete.
#include <zlib.h>

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QTimeZone>
#include <cstring>
#include <filesystem>

#include "common/Log.h"
#include "common/ZipUtils.h"
#include "ftp/FtpEngine.h"
#include "ftp/FtpEngineShared.h"
#include "rfb/RfbConnection.h"

namespace fs = std::filesystem;
using namespace ftp;
using namespace ftp::detail;

namespace {
// The path's UTF-8 form is copied byte for byte into a std::string, which is the form partPath_
// and finalPath_ are kept in.
std::string fromPath(const fs::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// Both separators are accepted; e.g. "C:\d\[ x ]" gives "[ x ]", and a string with no separator is
// returned whole.
std::string lastElement(const std::string& raw) {
    size_t cut = raw.find_last_of("\\/");
    return cut == std::string::npos ? raw : raw.substr(cut + 1);
}

// Moves everything below from into to, replacing files of the same name; each file arrives
// by one rename, so a file under its final name is always complete.
void mergeInto(const fs::path& from, const fs::path& to) {
    // The recursion stops at symlinks: a symlinked directory on either side is treated as a single
    // item and is moved or replaced, never descended into. fs::create_directories, fs::rename and
    // fs::remove_all here are the throwing forms, so any failure comes out as an exception for the
    // caller to handle.
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) {
        fs::path dst = to / e.path().filename();
        if (e.is_directory() && !e.is_symlink()) {
            if (fs::is_directory(dst) && !fs::is_symlink(dst))
                mergeInto(e.path(), dst);
            else {
                // Whatever sits at dst (a file, a symlink or a dangling link) is removed, so the
                // rename can move the whole directory into place.
                if (fs::exists(fs::symlink_status(dst))) fs::remove_all(dst);
                fs::rename(e.path(), dst);
            }
        } else {
            // A real directory in the way of a file is removed first, since a rename cannot put a
            // file over a directory.
            if (fs::is_directory(dst) && !fs::is_symlink(dst)) fs::remove_all(dst);
            fs::rename(e.path(), dst);
        }
    }
}
}  // namespace

// ---------------------------------------------------------------- receiving

bool FtpEngine::requestRemoteFile(const std::string& rawRemotePath, const std::string& localPath) {
    // deferred is built before the lock guard, so its events outlive the locked region.
    DeferredEvents deferred(events_);
    std::lock_guard<std::mutex> g(mutex_);
    // state_ is shared by sending and receiving, so any transfer in progress blocks a new one.
    if (state_ != State::Idle) {
        receiveFailed_ = true;
        logLine('e', kTag, "file transfer: a transfer is already running");
        return false;
    }
    receiveRunning_ = true;
    receiveFailed_ = false;
    abortRequested_ = false;
    walk_.reset();
    std::string last = lastElement(rawRemotePath);
    // A folder is asked for by a last element wrapped in "[ " and " ]"; e.g. "[ x ]" qualifies.
    // The size check of at least 4 keeps the two tests from overlapping.
    receivingFolder_ = last.size() >= 4 && last.compare(0, 2, "[ ") == 0 &&
                       last.compare(last.size() - 2, 2, " ]") == 0;
    fs::path local = toPath(localPath);
    finalPath_ = localPath;
    // The part file sits beside the target, named with kDirMarker for a folder or kPartMarker for
    // a file in front of the target's file name.
    partPath_ = fromPath(local.parent_path() /
                         toPath(std::string(receivingFolder_ ? kDirMarker : kPartMarker) +
                                fromPath(local.filename())));
    state_ = State::Requesting;
    requestedRaw_ = rawRemotePath;
    try {
        // If the request cannot be written, every receive flag is reset and transferEnded reports
        // a failed receive.
        writeText(kFileTransferRequest, 0, 1, rawRemotePath);
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
        state_ = State::Idle;
        receiveRunning_ = false;
        receiveFailed_ = true;
        deferred([](FtpEvents& e) { e.transferEnded(false, false); });
        return false;
    }
    return true;
}

void FtpEngine::readFileHeader() {
    // lo is the low word of the announced size; -1 means the server cannot provide the file.
    int32_t lo = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    std::string name;
    bool nameOk = readPayload(len, kMaxTextLength, name);
    // The high word follows only a header that announces a file.
    uint32_t hi = lo == -1 ? 0 : uint32_t(rfb_.stream()->readInt());
    DeferredEvents deferred(events_);
    std::lock_guard<std::mutex> g(mutex_);
    // The payload and the high word are consumed before this check, so an ignored header leaves
    // the stream aligned.
    if (state_ != State::Requesting) {
        logLine('v', kTag, "file transfer: file header without a request, ignored");
        return;
    }
    // From this point the header belongs to the pending request, so the UI is told a transfer is
    // busy and the progress counters start over.
    deferred([](FtpEvents& e) { e.transferBusy(); });
    progressWireBytes_ = 0;
    progressStartMs_ = nowMs();
    progressLastMs_ = progressStartMs_;
    announcedTime_.reset();
    size_t zero = name.find('\0');
    if (zero != std::string::npos) name.resize(zero);
    // Text after the last comma of the name is parsed as the file time, which finishReception
    // later stamps on the file.
    size_t comma = name.rfind(',');
    if (comma != std::string::npos) announcedTime_ = parseWireTime(name.substr(comma + 1));
    // A requested folder answered with -1 starts a walk. Because walk_ is then set, this happens
    // at most once per request.
    if (lo == -1 && nameOk && receivingFolder_ && !walk_) {
        // Servers that do not pack folders (libvncserver, x11vnc): fetch it file by file.
        walk_.emplace();
        walk_->finalRoot = finalPath_;
        walk_->staging = partPath_;
        std::error_code ec;
        // The staging folder is cleared first, so files left from an earlier attempt are not
        // merged into the target.
        fs::remove_all(toPath(partPath_), ec);
        if (!fs::create_directories(toPath(partPath_), ec)) {
            failReception(deferred, "cannot create a staging folder beside " + finalPath_, false);
            return;
        }
        std::string folder = requestedRaw_;
        size_t cut = folder.find_last_of("\\/");
        std::string parent = cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
        std::string last = lastElement(folder);
        // The remote folder path loses its brackets, e.g. "C:\d\[ x ]" becomes "C:\d\x", and is
        // paired with the staging root as the first folder to list.
        walk_->folders.emplace_back(parent + last.substr(2, last.size() - 4), partPath_);
        // Files fetched during a walk are plain files, so finishReception renames them instead of
        // unpacking them.
        receivingFolder_ = false;
        walkNext(deferred);
        return;
    }
    if (walk_ && (lo == -1 || !nameOk)) {
        // One file of a folder fetched file by file: the whole folder fails, nothing stays.
        failReception(deferred, "a file of the folder was not available for reading", !nameOk);
        return;
    }
    // A single file that is unavailable fails without a part file. The server is told to abort
    // only when the name was too long to read.
    if (lo == -1 || !nameOk) {
        state_ = State::Idle;
        receiveRunning_ = false;
        receiveFailed_ = true;
        if (!nameOk) write(kAbortFileTransfer, 0, 0, std::string());
        deferred.status("Remote file not available for reading.");
        deferred.history(" > Error - Remote file not available for reading.");
        deferred([](FtpEvents& e) { e.transferEnded(false, false); });
        return;
    }
    // The two words form the size, e.g. hi = 1 and lo = 0x10 give 4294967312 bytes.
    announcedSize_ = int64_t(uint64_t(hi) << 32 | uint32_t(lo));
    receivedBytes_ = 0;
    // The file exists before the server is told to send.
    partFile_ = std::fopen(partPath_.c_str(), "wb");
    // During a walk, a file that cannot be created fails the whole folder and removes its staging
    // folder.
    if (!partFile_ && walk_) {
        failReception(deferred, "a file of the folder could not be created here", true);
        return;
    }
    if (!partFile_) {
        state_ = State::Idle;
        receiveRunning_ = false;
        receiveFailed_ = true;
        write(kAbortFileTransfer, 0, 0, std::string());
        deferred.status(" > Error - File NOT received");
        deferred.history(" > ERROR opening Local File: <" + finalPath_);
        deferred([](FtpEvents& e) { e.transferEnded(false, false); });
        return;
    }
    state_ = State::Receiving;
    deferred.status("Received: 0 bytes of " + formatCount(announcedSize_) + " bytes");
    deferred([](FtpEvents& e) { e.progress(0); });
    // Writing kFileHeader back is what lets the server start sending chunks.
    write(kFileHeader, 0, 0, std::string());
}

// The part file is removed whether or not it was open; an error from the removal is ignored.
void FtpEngine::closeAndRemovePartFile() {
    if (partFile_) {
        std::fclose(partFile_);
        partFile_ = nullptr;
    }
    std::error_code ec;
    fs::remove(toPath(partPath_), ec);
}

// This is the common failure path. The abort message is only best effort: an error writing it is
// logged and the clean-up still runs.
void FtpEngine::failReception(DeferredEvents& deferred, const std::string& why, bool tellServer) {
    if (tellServer) {
        try {
            write(kAbortFileTransfer, 0, 0, std::string());
        } catch (const std::exception& e) {
            logLine('e', kTag, e.what());
        }
    }
    closeAndRemovePartFile();
    if (walk_) {
        std::error_code ec;
        fs::remove_all(toPath(walk_->staging), ec);
        // finalPath_ points at a single walk file at this time, so it is set back to the folder
        // root for the history message.
        finalPath_ = walk_->finalRoot;
        walk_.reset();
    }
    announcedTime_.reset();
    state_ = State::Idle;
    receiveFailed_ = true;
    receiveRunning_ = false;
    if (!why.empty()) logLine('e', kTag, why);
    deferred.status(" > Error - File NOT received");
    deferred.history(" > Error - File: <" + finalPath_ +
                     "> not correctly received from Remote Machine (aborted by user or error)");
    if (!why.empty()) deferred.history(" > " + why);
    deferred([](FtpEvents& e) { e.transferEnded(false, false); });
}

// c is nonzero when the chunk is zlib-compressed; len is its size on the wire.
void FtpEngine::readFileChunk() {
    int32_t c = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    // The payload is read before the state check, so even a chunk that is dropped is fully
    // consumed from the stream.
    bool sizeOk = readPayload(len, kMaxChunkLength, chunk_);
    DeferredEvents deferred(events_);
    std::lock_guard<std::mutex> g(mutex_);
    // A chunk that arrives outside the Receiving state is dropped.
    if (state_ != State::Receiving) return;  // late or unsolicited: never written anywhere
    if (!sizeOk) {
        failReception(deferred, "file chunk too large", true);
        return;
    }
    int64_t written = 0;
    std::string why;
    // put refuses any byte beyond the announced size. For example, with 100 announced and 90
    // received, a 20-byte chunk is refused before anything is written.
    auto put = [&](const void* bytes, size_t count) {
        if (count == 0) return true;
        if (receivedBytes_ + written + int64_t(count) > announcedSize_) {
            why = "more data than the announced size";
            return false;
        }
        if (std::fwrite(bytes, 1, count, partFile_) != count) {
            why = "write error: " + std::string(std::strerror(errno));
            return false;
        }
        written += int64_t(count);
        return true;
    };
    bool ok = true;
    if (c != 0) {
        z_stream& zs = inflater_;
        // The inflater is set up once and reset for every chunk, because each compressed chunk is
        // a complete zlib stream of its own.
        if (!inflaterReady_ && inflateInit(&zs) == Z_OK) inflaterReady_ = true;
        if (!inflaterReady_ || inflateReset(&zs) != Z_OK) {
            ok = false;
            why = "inflateInit failed";
        } else {
            zs.next_in = reinterpret_cast<Bytef*>(chunk_.data());
            zs.avail_in = uInt(chunk_.size());
            // Output is written in 64 KiB pieces until the stream ends, so one chunk may expand to
            // several pieces.
            Bytef out[65536];
            int rc = Z_OK;
            while (ok && rc != Z_STREAM_END) {
                zs.next_out = out;
                zs.avail_out = sizeof out;
                rc = inflate(&zs, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END) {
                    ok = false;
                    why = std::string("inflate error: ") +
                          (zs.msg ? zs.msg : std::to_string(rc).c_str());
                    break;
                }
                ok = put(out, sizeof out - zs.avail_out);
                // When all input has been consumed, the output buffer is not full and the stream
                // has not ended, the chunk was cut short.
                if (ok && rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
                    ok = false;
                    why = "inflate error: truncated chunk";
                }
            }
        }
    } else {
        ok = put(chunk_.data(), chunk_.size());
    }
    // Bytes already written are counted even when the chunk then fails.
    receivedBytes_ += written;
    // Progress counts wire bytes, adding 12 per packet on top of the payload, the same as the
    // sender does.
    progressWireBytes_ += int64_t(len) + 12;
    if (!ok) {
        failReception(deferred, why, true);
        return;
    }
    reportProgress(&deferred, receivedBytes_, announcedSize_, false, false);
    // The abort flag is checked once per chunk and cleared by exchange; an abort sends
    // kAbortFileTransfer to the server.
    if (abortRequested_.exchange(false))
        failReception(deferred, "File Receiving Interrupted", true);
}

bool FtpEngine::finishReception(std::string& why) {
    // partFile_ is cleared either way, so a later failReception does not close it a second time.
    if (std::fclose(partFile_) != 0) {
        partFile_ = nullptr;
        why = "write error on close";
        return false;
    }
    partFile_ = nullptr;
    // Only an exact match with the announced size counts as complete; fewer bytes fail here.
    if (receivedBytes_ != announcedSize_) {
        why = "received " + std::to_string(receivedBytes_) + " of " +
              std::to_string(announcedSize_) + " bytes";
        return false;
    }
    std::error_code ec;
    fs::path tmp = toPath(partPath_), final = toPath(finalPath_);
    // A folder archive is unpacked into a sibling "<part>.d" folder, which is merged into the
    // target and then removed along with the archive. No file times are set on this path.
    if (receivingFolder_) {
        fs::path staging = tmp;
        staging += ".d";
        fs::remove_all(staging, ec);
        QString err;
        if (!unzipFile(QString::fromStdString(fromPath(staging)), QString::fromStdString(partPath_),
                       rfb_.desktopUnix(), &err)) {
            fs::remove_all(staging, ec);
            why = "cannot unpack the folder: " + err.toStdString();
            return false;
        }
        try {
            mergeInto(staging, final);
        } catch (const std::exception& e) {
            fs::remove_all(staging, ec);
            why = e.what();
            return false;
        }
        fs::remove_all(staging, ec);
        fs::remove(tmp, ec);
        return true;
    }
    // The announced time is set on the part file before the rename. If the file cannot be opened,
    // the time is left as it is without an error.
    if (announcedTime_) {
        QFile f(QString::fromStdString(partPath_));
        if (f.open(QIODevice::ReadWrite)) {
            QDateTime t = QDateTime::fromSecsSinceEpoch(*announcedTime_, QTimeZone::utc());
            f.setFileTime(t, QFileDevice::FileModificationTime);
            f.setFileTime(t, QFileDevice::FileBirthTime);
        }
    }
    // One rename: the target is either the old file or the complete new one.
    fs::rename(tmp, final, ec);
    if (ec) {
        why = "cannot rename to " + finalPath_ + ": " + ec.message();
        return false;
    }
    return true;
}

void FtpEngine::readEndOfFile() {
    rfb_.stream()->readInt();
    // The end-of-file packet's payload is skipped unread.
    skip(uint32_t(rfb_.stream()->readInt()));
    DeferredEvents deferred(events_);
    std::lock_guard<std::mutex> g(mutex_);
    if (state_ != State::Receiving) return;
    std::string why;
    // A failure after end of file does not send an abort: the server has already finished sending.
    if (!finishReception(why)) {
        failReception(deferred, why, false);
        return;
    }
    announcedTime_.reset();
    // Within a walk, a completed file moves on to the next request and does not end the transfer.
    if (walk_) {
        walkNext(deferred);
        return;
    }
    receptionSucceeded(deferred);
}

// ---------------------------------------------------------------- folders file by file

void FtpEngine::walkNext(DeferredEvents& deferred) {
    try {
        // Files of folders already listed are fetched first; a folder is listed only when no file
        // is waiting.
        if (!walk_->files.empty()) {
            auto [raw, local] = walk_->files.front();
            walk_->files.pop_front();
            // Each walk file is written straight to its place under the staging folder, with no
            // part name, since the whole staging folder is merged only at the end.
            partPath_ = finalPath_ = local;
            state_ = State::Requesting;
            writeText(kFileTransferRequest, 0, 1, raw);
            return;
        }
        if (!walk_->folders.empty()) {
            state_ = State::Walking;
            // The Walking state makes the answer to this own listing come back through
            // ownListingAnswered into walkListing.
            ownListing(walk_->folders.front().first + "\\");
            return;
        }
        // Every file is there: the staging folder takes the folder's place in one step each.
        FolderWalk done = std::move(*walk_);
        walk_.reset();
        // finalPath_ is set back to the root, so the success message names the folder.
        finalPath_ = done.finalRoot;
        mergeInto(toPath(done.staging), toPath(done.finalRoot));
        std::error_code ec;
        fs::remove_all(toPath(done.staging), ec);
    } catch (const std::exception& e) {
        failReception(deferred, e.what(), false);
        return;
    }
    receptionSucceeded(deferred);
}

void FtpEngine::walkListing(DeferredEvents& deferred, const std::vector<FtpEntry>* dirs,
                            const std::vector<FtpEntry>* files) {
    // The folder is taken off the queue before checking the answer. Null vectors come from an
    // empty listing header, meaning the remote folder could not be read.
    auto [folder, local] = walk_->folders.front();
    walk_->folders.pop_front();
    if (!dirs || !files) {
        failReception(deferred, "cannot list the remote folder", false);
        return;
    }
    std::error_code ec;
    fs::create_directories(toPath(local), ec);
    bool unixDesktop = rfb_.desktopUnix();
    // Subfolders other than ".." are appended behind the folders already queued. Remote paths join
    // raw names with "\", while local paths use the decoded name.
    for (const auto& e : *dirs)
        if (e.name != "..")
            walk_->folders.emplace_back(
                folder + "\\" + e.raw,
                fromPath(toPath(local) / toPath(decodeRemoteName(e.raw, unixDesktop))));
    for (const auto& e : *files)
        walk_->files.emplace_back(
            folder + "\\" + e.raw,
            fromPath(toPath(local) / toPath(decodeRemoteName(e.raw, unixDesktop))));
    walkNext(deferred);
}

void FtpEngine::receptionSucceeded(DeferredEvents& deferred) {
    // This is the success path for a single file and for a whole walk alike.
    state_ = State::Idle;
    receiveFailed_ = false;
    receiveRunning_ = false;
    deferred([](FtpEvents& e) { e.progress(100); });
    deferred.status(" > File successfully received");
    deferred.history(" > File: <" + finalPath_ + "> received from Remote Machine");
    deferred([](FtpEvents& e) { e.transferEnded(false, true); });
}
