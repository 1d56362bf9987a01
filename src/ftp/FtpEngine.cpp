#include "ftp/FtpEngine.h"

#include <zlib.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTimeZone>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/Log.h"
#include "common/ZipUtils.h"
#include "rfb/RfbConnection.h"
#include "rfb/RfbError.h"
#include "ui/UiUtils.h"

namespace fs = std::filesystem;
using namespace ftp;

namespace {
constexpr const char* kTag = "RfbProto";

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

fs::path toPath(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string fromPath(const fs::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string lastElement(const std::string& raw) {
    size_t cut = raw.find_last_of("\\/");
    return cut == std::string::npos ? raw : raw.substr(cut + 1);
}

std::string replaceFirst(std::string s, const std::string& what) {
    size_t at = s.find(what);
    if (at != std::string::npos) s.erase(at, what.size());
    return s;
}

std::string speedText(int64_t bytes, int64_t startMs) {
    int64_t ms = std::max<int64_t>(1, nowMs() - startMs);
    int64_t perSec = RoundHalfAway(double(bytes) * 1000.0 / double(ms));
    return FormatSize(3, uint64_t(std::max<int64_t>(0, perSec))).toStdString() + "/s";
}

// Moves everything below from into to, replacing files of the same name; each file arrives
// by one rename, so a file under its final name is always complete.
void mergeInto(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) {
        fs::path dst = to / e.path().filename();
        if (e.is_directory() && !e.is_symlink()) {
            if (fs::is_directory(dst) && !fs::is_symlink(dst))
                mergeInto(e.path(), dst);
            else {
                if (fs::exists(fs::symlink_status(dst))) fs::remove_all(dst);
                fs::rename(e.path(), dst);
            }
        } else {
            if (fs::is_directory(dst) && !fs::is_symlink(dst)) fs::remove_all(dst);
            fs::rename(e.path(), dst);
        }
    }
}
}  // namespace

// Event calls collected under the lock and made after it is released, so a window that calls
// back into the engine from its UI thread never waits for a lock we hold.
struct FtpEngine::Emit {
    explicit Emit(FtpEvents* e) : events(e) {}
    ~Emit() {
        if (!events) return;
        for (auto& f : calls) f(*events);
    }
    void operator()(std::function<void(FtpEvents&)> f) { calls.push_back(std::move(f)); }
    void status(const std::string& t) {
        calls.push_back([t](FtpEvents& e) { e.status(t); });
    }
    void history(const std::string& t) {
        calls.push_back([t](FtpEvents& e) { e.history(t); });
    }
    FtpEvents* events;
    std::vector<std::function<void(FtpEvents&)>> calls;
};

FtpEngine::FtpEngine(RfbConnection& rfb, FtpEvents* events)
    : tempFolder(QDir::tempPath().toStdString()), rfb_(rfb), events_(events) {}

FtpEngine::~FtpEngine() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (fos_) {
            std::fclose(fos_);
            fos_ = nullptr;
            std::error_code ec;
            fs::remove(toPath(receivePath_), ec);
        }
    }
    serverAborted_ = true;
    joinSender();
    if (inflaterReady_) inflateEnd(&inflater_);
}

FtpEngine::State FtpEngine::state() const {
    std::lock_guard<std::mutex> g(m_);
    return state_;
}

bool FtpEngine::waitIdle(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (state() != State::Idle || fFileSendRunning || fFileReceptionRunning) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---------------------------------------------------------------- writing

bool FtpEngine::serverTakesFileTransfer() const {
    return rfb_.serverAcceptsMessage(rfbFileTransfer);
}

void FtpEngine::write(uint8_t ct, uint16_t param, uint32_t size, const std::string& data) {
    if (!rfb_.stream()) throw RfbError("not connected");
    // Some servers (TigerVNC) end the session on a message type they do not know.
    if (!serverTakesFileTransfer())
        throw RfbError("the server does not offer file transfer; nothing was sent");
    rfb_.stream()->write(BuildMessage(ct, param, size, data), rfbFileTransfer, true);
}

void FtpEngine::writeText(uint8_t ct, uint16_t param, uint32_t size, const std::string& text) {
    write(ct, param, size, text + std::string(1, '\0'));
}

void FtpEngine::RequestPermission() {
    fFTInit = true;
    fFTAbort = false;
    if (!serverTakesFileTransfer()) {
        logLine('i', kTag, "file transfer not offered by the server: not requested");
        fFTAllowed = false;
        if (events_) events_->accessRefused();
        return;
    }
    try {
        write(kAbortFileTransfer, 3, 0, std::string());
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::StartFTSession() {
    try {
        write(kFileTransferSessionStart, 0, 0, std::string());
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::EndFTSession() {
    try {
        write(kFileTransferSessionEnd, 0, 0, std::string());
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::readServerDirectory(const std::string& rawPath) {
    try {
        writeText(kDirContentRequest, kRDirContent, 0, rawPath);
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::readServerDriveList() {
    try {
        write(kDirContentRequest, kRDrivesList, 0, std::string());
        logLine('v', kTag, "readServerDriveListCnt = 0 ");
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::createRemoteDirectory(const std::string& rawPath) {
    try {
        writeText(kCommand, kCDirCreate, 0, rawPath);
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::deleteRemoteFile(const std::string& rawPath) {
    try {
        writeText(kCommand, kCFileDelete, 0, rawPath);
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::renameRemoteFile(const std::string& rawOld, const std::string& rawNew) {
    try {
        writeText(kCommand, kCFileRename, 0, rawOld + "*" + rawNew);
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

// ---------------------------------------------------------------- reading

bool FtpEngine::readPayload(uint32_t len, uint32_t limit, std::string& out) {
    out.clear();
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
        int n = int(std::min<int64_t>(len, 65536));
        rfb_.stream()->readBytes(piece, 0, n);
        len -= n;
    }
}

void FtpEngine::readRfbFileTransferMsg() {
    SecureVncStream& dsm = *rfb_.stream();
    int ct = dsm.readByte();
    int p0 = dsm.readByte();
    int p1 = dsm.readByte();
    int param = p0 | p1 << 8;
    switch (ct) {
        case kDirPacket:
            dirPacket(param);
            break;
        case kFileHeader:
            fileHeader();
            break;
        case kFilePacket:
            fileChunk();
            break;
        case kEndOfFile:
            endOfFile();
            break;
        case kAbortFileTransfer:
            serverAbort();
            break;
        case kFileAcceptHeader:
            offerAnswer();
            break;
        case kCommandReturn:
            commandReturn(param);
            break;
        case kFileTransferAccess:
            accessAnswer();
            break;
        default: {
            // Checksums and anything unknown: every message carries size, length and data,
            // so skipping by the length keeps the stream in step.
            if (ct != kFileChecksums) logLine('v', kTag, "ContentType: " + std::to_string(ct));
            dsm.readInt();
            skip(uint32_t(dsm.readInt()));
            break;
        }
    }
}

void FtpEngine::accessAnswer() {
    int32_t size = rfb_.stream()->readInt();
    skip(uint32_t(rfb_.stream()->readInt()));
    Emit ev(events_);
    if (size == -1) {
        fFTAllowed = false;
        ev([](FtpEvents& e) { e.accessRefused(); });
        return;
    }
    fFTAllowed = true;
    StartFTSession();
    readServerDriveList();
    ev([](FtpEvents& e) { e.accessGranted(); });
}

void FtpEngine::dirPacket(int param) {
    rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    std::string data;
    Emit ev(events_);
    if (param == kADrivesList) {
        if (!readPayload(len, kMaxTextLength, data)) return;
        data.erase(std::remove(data.begin(), data.end(), '\0'), data.end());
        ev([data](FtpEvents& e) { e.drivesReceived(data); });
        return;
    }
    if (param == kADirectory && !inDirectory2) {
        if (len == 0) {
            logLine('v', kTag, "Remote Drive unavailable");
            inDirectory2 = false;
            ev([](FtpEvents& e) { e.driveNotReady(); });
            ev.status(
                " > WARNING - Remote Drive unavailable (possibly restricted access or media not "
                "present)");
            ev.history(" > WARNING: Remote Drive unavailable.");
            return;
        }
        if (!readPayload(len, kMaxTextLength, data)) return;
        size_t zero = data.find('\0');
        if (zero != std::string::npos) data.resize(zero);
        inDirectory2 = true;
        dirs_.clear();
        files_.clear();
        std::string name = DecodeRemoteName(data, rfb_.desktopUnix());
        ev([data, name](FtpEvents& e) { e.directoryName(data, name); });
        return;
    }
    if (param == kADirectory) {
        if (!readPayload(len, kMaxTextLength, data)) return;
        FtpEntry e;
        if (!ParseFindData(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                           rfb_.desktopUnix(), e) ||
            e.raw.empty() || e.name == ".")
            return;
        if (!(e.folder && e.name == "..") && !IsSafeRemoteName(e.name)) {
            logLine('e', kTag, "file transfer: entry name refused: " + e.name);
            return;
        }
        if (e.folder) e.size = 0;
        (e.folder ? dirs_ : files_).push_back(std::move(e));
        return;
    }
    if (param == 0) {
        skip(len);
        inDirectory2 = false;
        auto a = std::move(dirs_);
        auto b = std::move(files_);
        dirs_.clear();
        files_.clear();
        ev([a, b](FtpEvents& e) { e.listingReceived(a, b); });
        return;
    }
    logLine('v', kTag, "ContentParam: " + std::to_string(param));
    skip(len);
}

void FtpEngine::commandReturn(int param) {
    int32_t r = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    std::string raw;
    if (!readPayload(len, kMaxTextLength, raw)) return;
    size_t zero = raw.find('\0');
    if (zero != std::string::npos) raw.resize(zero);
    std::string path = DecodeRemoteName(raw, rfb_.desktopUnix());
    bool ok = r != -1;
    Emit ev(events_);
    switch (param) {
        case kADirCreate:
            ev.history(ok ? " > Created Directory on Remote Machine: " + path
                          : " > ERROR Could not Create Directory on Remote Machine: " + path);
            break;
        case kAFileRename:
            ev.history(ok ? " > Renamed File On Remote Machine: " + path
                          : " > ERROR Could not Rename File On Remote Machine: " + path);
            break;
        case kAFileDelete:
            path = replaceFirst(replaceFirst(path, "[ "), " ]");
            ev.history(ok ? " > Deleted File On Remote Machine: " + path
                          : " > ERROR Could not Delete File On Remote Machine: " + path);
            break;
        default:
            logLine('v', kTag, "ContentParam: " + std::to_string(param));
            return;
    }
    ev([param, ok, path](FtpEvents& e) { e.commandResult(param, ok, path); });
}

// ---------------------------------------------------------------- progress

void FtpEngine::reportProgress(Emit* ev, int64_t done, int64_t total, bool sending, bool force) {
    int64_t now = nowMs();
    if (!force && now - progressLastMs_ <= progressIntervalMs) return;
    progressLastMs_ = now;
    int percent = total > 0 ? int(RoundHalfAway(double(done) * 100.0 / double(total))) : 100;
    percent = std::clamp(percent, 0, 100);
    std::string text = (sending ? ">>> Sending File: " + ShortenFileName(sendFileSource_, 80)
                                : ">>> Receiving File: " + ShortenFileName(receivePath_, 80)) +
                       " - Size: " + std::to_string(total) + " bytes" +
                       " - Progress: " + std::to_string(percent) + "%" +
                       " - Speed: " + speedText(progressByte_, progressStartMs_);
    if (ev) {
        (*ev)([percent](FtpEvents& e) { e.progress(percent); });
        ev->status(text);
    } else if (events_) {
        events_->progress(percent);
        events_->status(text);
    }
}

// ---------------------------------------------------------------- sending

bool FtpEngine::offerLocalFile(const std::string& source, const std::string& rawDestFolder,
                               const std::string& rawName) {
    Emit ev(events_);
    std::unique_lock<std::mutex> g(m_);
    if (state_ != State::Idle) {
        fFileSendError = true;
        logLine('e', kTag, "file transfer: a transfer is already running");
        return false;
    }
    g.unlock();
    joinSender();
    g.lock();
    fFileSendRunning = true;
    fFileSendError = false;
    fFTAbort = false;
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
            fFileSendRunning = false;
            fFileSendError = true;
            ev.status(" > Error - File NOT sent");
            ev.history(" > Error - Folder: <" + src +
                       "> could not be packed: " + why.toStdString());
            ev([](FtpEvents& e) { e.transferEnded(true, false); });
            return false;
        }
        src = zip.toStdString();
        temporary = true;
        info = QFileInfo(zip);
    }
    if (!info.isFile() || !info.isReadable()) {
        fFileSendRunning = false;
        fFileSendError = true;
        ev.status(" > Error - File NOT sent");
        ev.history(" > ERROR opening Local File: <" + src);
        ev([](FtpEvents& e) { e.transferEnded(true, false); });
        return false;
    }
    int64_t size = info.size();
    std::string name = !rawName.empty() && !temporary
                           ? rawName
                           : EncodeRemoteName(info.fileName().toStdString(), rfb_.desktopUnix());
    std::string when = "," + FormatWireTime(info.lastModified().toSecsSinceEpoch());
    sendFileSource_ = src;
    sendTemporary_ = temporary;
    state_ = State::Offering;
    try {
        Bytes hi(4);
        uint64_t u = uint64_t(size);
        hi[0] = uint8_t(u >> 56);
        hi[1] = uint8_t(u >> 48);
        hi[2] = uint8_t(u >> 40);
        hi[3] = uint8_t(u >> 32);
        // The offer and the high word of its size are one unit on the wire.
        std::lock_guard<std::recursive_mutex> wl(rfb_.stream()->writeLock());
        write(kFileTransferOffer, 0, uint32_t(u),
              rawDestFolder + name + when + std::string(1, '\0'));
        rfb_.stream()->write(hi, -1, true);
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
        state_ = State::Idle;
        fFileSendRunning = false;
        fFileSendError = true;
        if (temporary) QFile::remove(QString::fromStdString(src));
        ev.status(" > Error - File NOT sent");
        ev([](FtpEvents& e) { e.transferEnded(true, false); });
        return false;
    }
    return true;
}

void FtpEngine::offerAnswer() {
    int32_t r = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    std::string text;
    readPayload(len, kMaxTextLength, text);
    logLine('v', kTag, text);
    Emit ev(events_);
    std::lock_guard<std::mutex> g(m_);
    if (state_ != State::Offering) {
        logLine('v', kTag, "file transfer: offer answer without an offer, ignored");
        return;
    }
    ev([](FtpEvents& e) { e.transferBusy(); });
    if (r == -1) {
        state_ = State::Idle;
        fFileSendRunning = false;
        fFileSendError = true;
        ev.status("Remote file not available for writing.");
        ev.history(" > Error - Remote file not available for writing.");
        if (sendTemporary_) QFile::remove(QString::fromStdString(sendFileSource_));
        ev([](FtpEvents& e) { e.transferEnded(true, false); });
        return;
    }
    state_ = State::Sending;
    if (sender_.joinable()) sender_.join();
    sender_ = std::thread(&FtpEngine::senderTask, this, sendFileSource_, sendTemporary_);
}

void FtpEngine::joinSender() {
    if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

void FtpEngine::senderTask(std::string source, bool temporary) {
    bool ok = true;
    std::string why;
    int64_t fs = 0;
    try {
        std::ifstream in(toPath(source), std::ios::binary);
        if (!in) throw RfbError("cannot open " + source);
        fs = int64_t(fs::file_size(toPath(source)));
        progressByte_ = 0;
        progressStartMs_ = nowMs();
        progressLastMs_ = progressStartMs_;
        bool compress = true;
        std::vector<char> raw(kChunkSize);
        std::vector<Bytef> packed(compressBound(uLong(kChunkSize)));
        // One deflate state for the whole file, reset per chunk: each chunk is still one
        // complete zlib stream, without a fresh 256 KiB state for every 8 KiB.
        z_stream zs{};
        if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) compress = false;
        struct End {
            z_stream& z;
            bool on;
            ~End() {
                if (on) deflateEnd(&z);
            }
        } end{zs, compress};
        int64_t total = 0;
        for (;;) {
            in.read(raw.data(), std::streamsize(raw.size()));
            size_t n = size_t(in.gcount());
            if (n == 0) {
                if (in.bad()) throw RfbError("read error in " + source);
                break;
            }
            total += int64_t(n);
            size_t m = 0;
            bool packedOk = false;
            if (compress) {
                deflateReset(&zs);
                zs.next_in = reinterpret_cast<Bytef*>(raw.data());
                zs.avail_in = uInt(n);
                zs.next_out = packed.data();
                zs.avail_out = uInt(packed.size());
                if (deflate(&zs, Z_FINISH) == Z_STREAM_END && zs.total_out <= n) {
                    packedOk = true;
                    m = size_t(zs.total_out);
                } else {
                    compress = false;  // it would grow: the rest goes raw
                }
            }
            std::string data = packedOk ? std::string(reinterpret_cast<char*>(packed.data()), m)
                                        : std::string(raw.data(), n);
            write(kFilePacket, 0, packedOk ? 1 : 0, data);
            progressByte_ += int64_t(data.size()) + 12;
            reportProgress(nullptr, total, fs, true, false);
            if (fFTAbort.exchange(false)) {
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
    Emit ev(events_);
    std::lock_guard<std::mutex> g(m_);
    state_ = State::Idle;
    fFileSendError = !ok;
    fFileSendRunning = false;
    if (ok) {
        ev([](FtpEvents& e) { e.progress(100); });
        ev.status(" > File sent");
        ev.history(" > File: <" + source +
                   "> was sent to Remote Machine. Note: data may still be buffered/in transit. "
                   "Wait for remote listing...");
    } else {
        ev.status(" > Error - File NOT sent");
        ev.history(" > Error - File: <" + source +
                   "> was not correctly sent (aborted or error). Data may still be "
                   "buffered/in transit. Wait for remote listing...");
        if (!why.empty()) ev.history(" > " + why);
    }
    ev([ok](FtpEvents& e) { e.transferEnded(true, ok); });
}

// ---------------------------------------------------------------- receiving

bool FtpEngine::requestRemoteFile(const std::string& rawRemotePath, const std::string& localPath) {
    Emit ev(events_);
    std::lock_guard<std::mutex> g(m_);
    if (state_ != State::Idle) {
        fFileReceptionError = true;
        logLine('e', kTag, "file transfer: a transfer is already running");
        return false;
    }
    fFileReceptionRunning = true;
    fFileReceptionError = false;
    fFTAbort = false;
    std::string last = lastElement(rawRemotePath);
    folderTransfer_ = last.size() >= 4 && last.compare(0, 2, "[ ") == 0 &&
                      last.compare(last.size() - 2, 2, " ]") == 0;
    fs::path local = toPath(localPath);
    finalPath_ = localPath;
    receivePath_ = fromPath(local.parent_path() /
                            toPath(std::string(folderTransfer_ ? kDirMarker : kPartMarker) +
                                   fromPath(local.filename())));
    state_ = State::Requesting;
    try {
        writeText(kFileTransferRequest, 0, 1, rawRemotePath);
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
        state_ = State::Idle;
        fFileReceptionRunning = false;
        fFileReceptionError = true;
        ev([](FtpEvents& e) { e.transferEnded(false, false); });
        return false;
    }
    return true;
}

void FtpEngine::fileHeader() {
    int32_t lo = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    std::string name;
    bool nameOk = readPayload(len, kMaxTextLength, name);
    // The high word follows only a header that announces a file.
    uint32_t hi = lo == -1 ? 0 : uint32_t(rfb_.stream()->readInt());
    Emit ev(events_);
    std::lock_guard<std::mutex> g(m_);
    if (state_ != State::Requesting) {
        logLine('v', kTag, "file transfer: file header without a request, ignored");
        return;
    }
    ev([](FtpEvents& e) { e.transferBusy(); });
    progressByte_ = 0;
    progressStartMs_ = nowMs();
    progressLastMs_ = progressStartMs_;
    ffileTime_.reset();
    size_t zero = name.find('\0');
    if (zero != std::string::npos) name.resize(zero);
    size_t comma = name.rfind(',');
    if (comma != std::string::npos) ffileTime_ = ParseWireTime(name.substr(comma + 1));
    if (lo == -1 || !nameOk) {
        state_ = State::Idle;
        fFileReceptionRunning = false;
        fFileReceptionError = true;
        if (!nameOk) write(kAbortFileTransfer, 0, 0, std::string());
        ev.status("Remote file not available for reading.");
        ev.history(" > Error - Remote file not available for reading.");
        ev([](FtpEvents& e) { e.transferEnded(false, false); });
        return;
    }
    receiveFileSize_ = int64_t(uint64_t(hi) << 32 | uint32_t(lo));
    ffileSize_ = 0;
    // The file exists before the server is told to send.
    fos_ = std::fopen(receivePath_.c_str(), "wb");
    if (!fos_) {
        state_ = State::Idle;
        fFileReceptionRunning = false;
        fFileReceptionError = true;
        write(kAbortFileTransfer, 0, 0, std::string());
        ev.status(" > Error - File NOT received");
        ev.history(" > ERROR opening Local File: <" + receivePath_);
        ev([](FtpEvents& e) { e.transferEnded(false, false); });
        return;
    }
    state_ = State::Receiving;
    ev.status("Received: 0 bytes of " + std::to_string(receiveFileSize_) + " bytes");
    ev([](FtpEvents& e) { e.progress(0); });
    write(kFileHeader, 0, 0, std::string());
}

void FtpEngine::closeAndRemoveTemp() {
    if (fos_) {
        std::fclose(fos_);
        fos_ = nullptr;
    }
    std::error_code ec;
    fs::remove(toPath(receivePath_), ec);
}

void FtpEngine::failReception(Emit& ev, const std::string& why, bool tellServer) {
    if (tellServer) {
        try {
            write(kAbortFileTransfer, 0, 0, std::string());
        } catch (const std::exception& e) {
            logLine('e', kTag, e.what());
        }
    }
    closeAndRemoveTemp();
    ffileTime_.reset();
    state_ = State::Idle;
    fFileReceptionError = true;
    fFileReceptionRunning = false;
    if (!why.empty()) logLine('e', kTag, why);
    ev.status(" > Error - File NOT received");
    ev.history(" > Error - File: <" + receivePath_ +
               "> not correctly received from Remote Machine (aborted by user or error)");
    if (!why.empty()) ev.history(" > " + why);
    ev([](FtpEvents& e) { e.transferEnded(false, false); });
}

void FtpEngine::fileChunk() {
    int32_t c = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    bool sizeOk = readPayload(len, kMaxChunkLength, buf_);
    Emit ev(events_);
    std::lock_guard<std::mutex> g(m_);
    if (state_ != State::Receiving) return;  // late or unsolicited: never written anywhere
    if (!sizeOk) {
        failReception(ev, "file chunk too large", true);
        return;
    }
    int64_t written = 0;
    std::string why;
    auto put = [&](const void* p, size_t n) {
        if (n == 0) return true;
        if (ffileSize_ + written + int64_t(n) > receiveFileSize_) {
            why = "more data than the announced size";
            return false;
        }
        if (std::fwrite(p, 1, n, fos_) != n) {
            why = "write error: " + std::string(std::strerror(errno));
            return false;
        }
        written += int64_t(n);
        return true;
    };
    bool ok = true;
    if (c != 0) {
        z_stream& zs = inflater_;
        if (!inflaterReady_ && inflateInit(&zs) == Z_OK) inflaterReady_ = true;
        if (!inflaterReady_ || inflateReset(&zs) != Z_OK) {
            ok = false;
            why = "inflateInit failed";
        } else {
            zs.next_in = reinterpret_cast<Bytef*>(buf_.data());
            zs.avail_in = uInt(buf_.size());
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
                if (ok && rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
                    ok = false;
                    why = "inflate error: truncated chunk";
                }
            }
        }
    } else {
        ok = put(buf_.data(), buf_.size());
    }
    ffileSize_ += written;
    progressByte_ += int64_t(len) + 12;
    if (!ok) {
        failReception(ev, why, true);
        return;
    }
    reportProgress(&ev, ffileSize_, receiveFileSize_, false, false);
    if (fFTAbort.exchange(false)) failReception(ev, "File Receiving Interrupted", true);
}

bool FtpEngine::finishReception(std::string& why) {
    if (std::fclose(fos_) != 0) {
        fos_ = nullptr;
        why = "write error on close";
        return false;
    }
    fos_ = nullptr;
    if (ffileSize_ != receiveFileSize_) {
        why = "received " + std::to_string(ffileSize_) + " of " + std::to_string(receiveFileSize_) +
              " bytes";
        return false;
    }
    std::error_code ec;
    fs::path tmp = toPath(receivePath_), final = toPath(finalPath_);
    if (folderTransfer_) {
        fs::path staging = tmp;
        staging += ".d";
        fs::remove_all(staging, ec);
        QString err;
        if (!unzipFile(QString::fromStdString(fromPath(staging)),
                       QString::fromStdString(receivePath_), rfb_.desktopUnix(), &err)) {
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
    if (ffileTime_) {
        QFile f(QString::fromStdString(receivePath_));
        if (f.open(QIODevice::ReadWrite)) {
            QDateTime t = QDateTime::fromSecsSinceEpoch(*ffileTime_, QTimeZone::utc());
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

void FtpEngine::endOfFile() {
    rfb_.stream()->readInt();
    skip(uint32_t(rfb_.stream()->readInt()));
    Emit ev(events_);
    std::lock_guard<std::mutex> g(m_);
    if (state_ != State::Receiving) return;
    std::string why;
    if (!finishReception(why)) {
        failReception(ev, why, false);
        return;
    }
    ffileTime_.reset();
    state_ = State::Idle;
    fFileReceptionError = false;
    fFileReceptionRunning = false;
    ev([](FtpEvents& e) { e.progress(100); });
    ev.status(" > File successfully received");
    ev.history(" > File: <" + receivePath_ + "> received from Remote Machine");
    ev([](FtpEvents& e) { e.transferEnded(false, true); });
}

void FtpEngine::serverAbort() {
    int32_t size = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    skip(len);
    (void)size;
    Emit ev(events_);
    std::lock_guard<std::mutex> g(m_);
    logLine('v', kTag,
            std::string("rfbAbortFileTransfer: fFileReceptionRunning=") +
                (fFileReceptionRunning ? "True" : "False") +
                " fAbort=" + (fFTAbort ? "True" : "False") +
                " fFileReceptionError=" + (fFileReceptionError ? "True" : "False"));
    switch (state_) {
        case State::Requesting:
        case State::Receiving:
            failReception(ev, "aborted by the remote machine", false);
            break;
        case State::Offering:
            state_ = State::Idle;
            fFileSendRunning = false;
            fFileSendError = true;
            if (sendTemporary_) QFile::remove(QString::fromStdString(sendFileSource_));
            ev.status(" > Error - File NOT sent");
            ev.history(" > Error - transfer aborted by the remote machine");
            ev([](FtpEvents& e) { e.transferEnded(true, false); });
            break;
        case State::Sending:
            serverAborted_ = true;
            break;
        case State::Idle:
            break;
    }
}

void FtpEngine::abort() {
    fFTAbort = true;
    Emit ev(events_);
    std::lock_guard<std::mutex> g(m_);
    switch (state_) {
        case State::Requesting:
        case State::Receiving:
            fFTAbort = false;
            failReception(ev, "File Receiving Interrupted", true);
            break;
        case State::Offering:
            fFTAbort = false;
            try {
                write(kAbortFileTransfer, 0, 0, std::string());
            } catch (const std::exception& e) {
                logLine('e', kTag, e.what());
            }
            state_ = State::Idle;
            fFileSendRunning = false;
            fFileSendError = true;
            if (sendTemporary_) QFile::remove(QString::fromStdString(sendFileSource_));
            ev.status(" > Error - File NOT sent");
            ev([](FtpEvents& e) { e.transferEnded(true, false); });
            break;
        case State::Sending:  // the sender honours the flag after its current chunk
        case State::Idle:
            break;
    }
}

void FtpEngine::connectionLost() {
    {
        Emit ev(events_);
        std::lock_guard<std::mutex> g(m_);
        if (state_ == State::Requesting || state_ == State::Receiving)
            failReception(ev, "connection lost", false);
        else if (state_ == State::Offering) {
            state_ = State::Idle;
            fFileSendRunning = false;
            fFileSendError = true;
            ev([](FtpEvents& e) { e.transferEnded(true, false); });
        }
        serverAborted_ = true;
    }
    joinSender();
}
