// Listings and the remote commands (create, delete, rename): requests and answers.
#include <algorithm>

#include "common/Log.h"
#include "ftp/FtpEngine.h"
#include "ftp/FtpEngineShared.h"
#include "rfb/RfbConnection.h"

using namespace ftp;
using namespace ftp::detail;

namespace {
std::string replaceFirst(std::string s, const std::string& what) {
    size_t at = s.find(what);
    if (at != std::string::npos) s.erase(at, what.size());
    return s;
}
}  // namespace

// ---------------------------------------------------------------- listing and commands

void FtpEngine::listRemoteFolder(const std::string& rawPath) {
    // The lock guards listingOwners_, which readDirPacket reads from the connection's reading
    // side.
    std::lock_guard<std::mutex> g(mutex_);
    // Each listing request adds one entry to a FIFO queue, and readDirPacket matches each answer
    // to its front entry. Here the entry is false, so the answer goes to the UI events and not to
    // ownListingAnswered.
    listingOwners_.push_back(false);
    try {
        writeText(kDirContentRequest, kRDirContent, 0, rawPath);
    } catch (const std::exception& e) {
        // Nothing reached the wire, so the entry is taken back. Otherwise the next listing answer
        // would be matched to an owner that never asked.
        listingOwners_.pop_back();
        logLine('e', kTag, e.what());
    }
}

// Queues the listing as the engine's own (true), so its answer goes to ownListingAnswered and not
// to the UI. It takes no lock itself: each caller in these files already holds mutex_.
void FtpEngine::ownListing(const std::string& rawFolder) {
    ownRequest(listingOwners_, kDirContentRequest, kRDirContent, rawFolder);
}

// Same as ownListing, but for commands; the answer is routed through commandOwners_ to
// ownCommandAnswered.
void FtpEngine::ownCommand(uint8_t command, const std::string& rawText) {
    ownRequest(commandOwners_, kCommand, command, rawText);
}

// Unlike the public requests, a write failure is not only logged but rethrown after the queue
// entry is undone. This lets the calling send or walk fail as a whole.
void FtpEngine::ownRequest(std::deque<bool>& owners, uint8_t contentType, uint16_t param,
                           const std::string& rawText) {
    owners.push_back(true);
    try {
        writeText(contentType, param, 0, rawText);
    } catch (const std::exception&) {
        owners.pop_back();
        throw;
    }
}

// No owner entry is queued: readDirPacket handles kADrivesList answers before it looks at
// listingOwners_.
void FtpEngine::listRemoteDrives() {
    try {
        write(kDirContentRequest, kRDrivesList, 0, std::string());
        logLine('v', kTag, "readServerDriveListCnt = 0 ");
    } catch (const std::exception& e) {
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::createRemoteDirectory(const std::string& rawPath) {
    std::lock_guard<std::mutex> g(mutex_);
    // One false entry per command; readCommandReturn pops exactly one entry for every command
    // answer it reads.
    commandOwners_.push_back(false);
    try {
        writeText(kCommand, kCDirCreate, 0, rawPath);
    } catch (const std::exception& e) {
        commandOwners_.pop_back();
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::deleteRemoteFile(const std::string& rawPath) {
    std::lock_guard<std::mutex> g(mutex_);
    commandOwners_.push_back(false);
    try {
        writeText(kCommand, kCFileDelete, 0, rawPath);
    } catch (const std::exception& e) {
        commandOwners_.pop_back();
        logLine('e', kTag, e.what());
    }
}

void FtpEngine::renameRemoteFile(const std::string& rawOld, const std::string& rawNew) {
    std::lock_guard<std::mutex> g(mutex_);
    commandOwners_.push_back(false);
    try {
        // Old and new names travel as one text, joined by '*'. The engine's own renames in the
        // sending file use the same form.
        writeText(kCommand, kCFileRename, 0, rawOld + "*" + rawNew);
    } catch (const std::exception& e) {
        commandOwners_.pop_back();
        logLine('e', kTag, e.what());
    }
}

// A folder listing arrives as several packets: first a kADirectory packet naming the folder (while
// listingOpen_ is false), then one kADirectory packet per entry, then a packet with param 0 that
// closes it. listingOpen_ tells the header apart from the entries.
void FtpEngine::readDirPacket(int param) {
    // The first int of the packet is read only to keep the stream aligned; it is not used.
    rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    std::string data;
    // Events are queued on deferred here rather than called inline, including the ones queued
    // while mutex_ is held.
    DeferredEvents deferred(events_);
    if (param == kADrivesList) {
        if (!readPayload(len, kMaxTextLength, data)) return;
        // Every NUL byte is stripped from the drive list text, not just a trailing one.
        data.erase(std::remove(data.begin(), data.end(), '\0'), data.end());
        deferred([data](FtpEvents& e) { e.drivesReceived(data); });
        return;
    }
    if (param == kADirectory && !listingOpen_) {
        bool own = false;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The owner is only peeked at. It is popped here only for an empty header, because
            // then no closing packet is handled for this request; otherwise the param-0 packet
            // pops it.
            if (!listingOwners_.empty()) {
                own = listingOwners_.front();
                if (len == 0) listingOwners_.pop_front();
            }
            // The ownership is remembered until the closing packet, where the collected entries
            // are handed to the same owner.
            ownListingOpen_ = own && len != 0;
            // An empty answer to an own listing goes to ownListingAnswered with null vectors,
            // which a folder walk treats as a failed listing. As shown, that call returns true, so
            // the UI warnings below are skipped.
            if (own && len == 0 && ownListingAnswered(deferred, nullptr, nullptr)) return;
        }
        // A header of length 0 means the requested folder or drive could not be read.
        if (len == 0) {
            logLine('v', kTag, "Remote Drive unavailable");
            listingOpen_ = false;
            deferred([](FtpEvents& e) { e.driveNotReady(); });
            deferred.status(
                " > WARNING - Remote Drive unavailable (possibly restricted access or media not "
                "present)");
            deferred.history(" > WARNING: Remote Drive unavailable.");
            return;
        }
        if (!readPayload(len, kMaxTextLength, data)) return;
        // The folder name ends at the first NUL; anything after it is dropped.
        size_t zero = data.find('\0');
        if (zero != std::string::npos) data.resize(zero);
        listingOpen_ = true;
        listingFolders_.clear();
        listingFiles_.clear();
        std::string name = decodeRemoteName(data, rfb_.desktopUnix());
        // Only listings the UI asked for report the folder name.
        if (!own) deferred([data, name](FtpEvents& e) { e.directoryName(data, name); });
        return;
    }
    if (param == kADirectory) {
        if (!readPayload(len, kMaxTextLength, data)) return;
        FtpEntry e;
        // Entries that fail to parse, that have an empty raw name, or that are "." are dropped
        // without a message.
        if (!parseFindData(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                           rfb_.desktopUnix(), e) ||
            e.raw.empty() || e.name == ".")
            return;
        // The parent entry ".." is kept only for folders. Every other name must pass
        // isSafeRemoteName or it is left out of the listing.
        if (!(e.folder && e.name == "..") && !isSafeRemoteName(e.name)) {
            logLine('e', kTag, "file transfer: entry name refused: " + e.name);
            return;
        }
        // Folder sizes are zeroed whatever the server reported.
        if (e.folder) e.size = 0;
        (e.folder ? listingFolders_ : listingFiles_).push_back(std::move(e));
        return;
    }
    // Param 0 closes the listing. Its payload is skipped, and the collected vectors are moved out
    // and then cleared, so the next listing starts empty.
    if (param == 0) {
        skip(len);
        listingOpen_ = false;
        auto folders = std::move(listingFolders_);
        auto files = std::move(listingFiles_);
        listingFolders_.clear();
        listingFiles_.clear();
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Pops the owner entry peeked at when this listing's header arrived.
            if (!listingOwners_.empty()) listingOwners_.pop_front();
            bool own = ownListingOpen_;
            ownListingOpen_ = false;
            // An owned listing ends here; only listings the UI asked for are passed on as
            // listingReceived.
            if (own && ownListingAnswered(deferred, &folders, &files)) return;
        }
        deferred([folders, files](FtpEvents& e) { e.listingReceived(folders, files); });
        return;
    }
    // Unknown params are logged and their payload skipped, so the next packet is still read from
    // its start.
    logLine('v', kTag, "ContentParam: " + std::to_string(param));
    skip(len);
}

void FtpEngine::readCommandReturn(int param) {
    // r is the server's result: -1 means the command failed, and any other value counts as
    // success.
    int32_t r = rfb_.stream()->readInt();
    uint32_t len = uint32_t(rfb_.stream()->readInt());
    std::string raw;
    if (!readPayload(len, kMaxTextLength, raw)) return;
    size_t zero = raw.find('\0');
    if (zero != std::string::npos) raw.resize(zero);
    std::string path = decodeRemoteName(raw, rfb_.desktopUnix());
    bool ok = r != -1;
    DeferredEvents deferred(events_);
    {
        std::lock_guard<std::mutex> g(mutex_);
        bool own = false;
        // Every command answer consumes one owner entry, even one whose param is not handled
        // below. This keeps the queue in step with the answers.
        if (!commandOwners_.empty()) {
            own = commandOwners_.front();
            commandOwners_.pop_front();
        }
        // Answers to the engine's own commands go to ownCommandAnswered, which returns true on
        // every path shown. They therefore never reach the history or commandResult.
        if (own && ownCommandAnswered(deferred, param, ok)) return;
    }
    switch (param) {
        case kADirCreate:
            deferred.history(ok ? " > Created Directory on Remote Machine: " + path
                                : " > ERROR Could not Create Directory on Remote Machine: " + path);
            break;
        case kAFileRename:
            deferred.history(ok ? " > Renamed File On Remote Machine: " + path
                                : " > ERROR Could not Rename File On Remote Machine: " + path);
            break;
        case kAFileDelete:
            // The delete answer's path loses its first "[ " and first " ]", e.g. "[ docs ]"
            // becomes "docs".
            path = replaceFirst(replaceFirst(path, "[ "), " ]");
            deferred.history(ok ? " > Deleted File On Remote Machine: " + path
                                : " > ERROR Could not Delete File On Remote Machine: " + path);
            break;
        default:
            // No commandResult is sent for an unknown param.
            logLine('v', kTag, "ContentParam: " + std::to_string(param));
            return;
    }
    deferred([param, ok, path](FtpEvents& e) { e.commandResult(param, ok, path); });
}
