#pragma once
// The engine side of file transfer for one session: reads the type-7 messages the receive loop
// hands it, writes the requests, and moves files and zipped folders in both directions. It
// reports through FtpEvents, so the transfer window and the command line share it.
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ftp/FtpProtocol.h"

class RfbConnection;

// What the engine reports. Called on the receive thread or the sender thread, never while the
// engine holds its own lock; an implementation that touches widgets hops to the UI thread.
class FtpEvents {
public:
    virtual ~FtpEvents() = default;
    virtual void accessGranted() {}
    virtual void accessRefused() {}
    // Records of drive letter, colon and type letter ("C:l").
    virtual void drivesReceived(const std::string& drives) { (void)drives; }
    // The folder the server lists (possibly empty: its default folder).
    virtual void directoryName(const std::string& raw, const std::string& name) {
        (void)raw, (void)name;
    }
    virtual void driveNotReady() {}
    virtual void listingReceived(const std::vector<ftp::FtpEntry>& dirs,
                                 const std::vector<ftp::FtpEntry>& files) {
        (void)dirs, (void)files;
    }
    // A create (ftp::kADirCreate), delete or rename (kAFileDelete, kAFileRename) was answered.
    virtual void commandResult(int kind, bool ok, const std::string& path) {
        (void)kind, (void)ok, (void)path;
    }
    virtual void status(const std::string& text) { (void)text; }
    virtual void history(const std::string& text) { (void)text; }
    // Progress of the current file, 0 to 100.
    virtual void progress(int percent) { (void)percent; }
    // A transfer started on the wire (the window enters its busy state).
    virtual void transferBusy() {}
    // A send or a reception ended; the running flag is already cleared.
    virtual void transferEnded(bool sending, bool ok) { (void)sending, (void)ok; }
};

class FtpEngine {
public:
    // Where a transfer stands. Messages that do not fit the state (a header nobody asked for,
    // chunks after an abort) are read and dropped, so they cannot write into a finished file.
    enum class State { Idle, Offering, Sending, Requesting, Receiving };

    FtpEngine(RfbConnection& rfb, FtpEvents* events);
    ~FtpEngine();
    FtpEngine(const FtpEngine&) = delete;
    FtpEngine& operator=(const FtpEngine&) = delete;

    // Receive thread: one file-transfer message, after its type byte(s).
    void readRfbFileTransferMsg();
    // The connection is gone: a reception ends as failed, a send stops.
    void connectionLost();

    // Requests; any thread. Errors are logged and swallowed.
    void RequestPermission();
    void StartFTSession();
    void EndFTSession();
    // Paths are the server's bytes (see encodeRemoteName).
    void readServerDirectory(const std::string& rawPath);
    void readServerDriveList();
    void createRemoteDirectory(const std::string& rawPath);
    void deleteRemoteFile(const std::string& rawPath);
    void renameRemoteFile(const std::string& rawOld, const std::string& rawNew);

    // Starts sending a local file or folder into a remote folder (its bytes, with the trailing
    // separator). False when it could not even start; the error flag tells the same.
    // rawName, when given, replaces the file's own name on the remote side.
    bool offerLocalFile(const std::string& source, const std::string& rawDestinationFolder,
                        const std::string& rawName = std::string());
    // Starts fetching a remote file (or folder, its last element written "[ name ]") into
    // localPath. False when it could not start.
    bool requestRemoteFile(const std::string& rawRemotePath, const std::string& localPath);
    // The Stop button: ends the running transfer as failed and tells the server.
    void abort();

    // Changes where events go; only before the first message arrives.
    void setEvents(FtpEvents* events) { events_ = events; }

    // Whether the server takes type 7 at all; when not, nothing of it is ever written.
    bool serverTakesFileTransfer() const;

    State state() const;
    // Waits until no transfer runs; false when ms passed first.
    bool waitIdle(int ms);

    std::atomic<bool> fFTInit{false};
    std::atomic<bool> fFTAllowed{true};
    std::atomic<bool> fFTAbort{false};
    std::atomic<bool> fFTClosed{false};
    std::atomic<bool> fFileSendRunning{false};
    std::atomic<bool> fFileSendError{false};
    std::atomic<bool> fFileReceptionRunning{false};
    std::atomic<bool> fFileReceptionError{false};
    std::atomic<bool> inDirectory2{false};
    std::string FInitLDir, FInitRDir;

    // Where folder archives are packed before sending.
    std::string tempFolder;
    // Asked once per chunk sent: true makes the sender pause 25 ms (hidden window, 256 colours).
    std::function<bool()> slowSend;
    // Minimum time between progress reports.
    int progressIntervalMs = 300;

private:
    struct Emit;
    void write(uint8_t ct, uint16_t param, uint32_t size, const std::string& data);
    void writeText(uint8_t ct, uint16_t param, uint32_t size, const std::string& text);
    bool readPayload(uint32_t len, uint32_t limit, std::string& out);
    void skip(int64_t len);

    void dirPacket(int param);
    void accessAnswer();
    void commandReturn(int param);
    void offerAnswer();
    void fileHeader();
    void fileChunk();
    void endOfFile();
    void serverAbort();

    void senderTask(std::string source, bool temporary);
    void joinSender();
    // Under m_: ends a reception as failed; sends an abort when tellServer.
    void failReception(Emit& ev, const std::string& why, bool tellServer);
    void closeAndRemoveTemp();
    bool finishReception(std::string& why);
    void reportProgress(Emit* ev, int64_t done, int64_t total, bool sending, bool force);

    RfbConnection& rfb_;
    FtpEvents* events_;
    mutable std::mutex m_;
    State state_ = State::Idle;
    std::vector<ftp::FtpEntry> dirs_, files_;

    // Send.
    std::thread sender_;
    std::string sendFileSource_;
    bool sendTemporary_ = false;
    std::atomic<bool> serverAborted_{false};

    // Receive.
    std::string receivePath_;
    std::string finalPath_;
    bool folderTransfer_ = false;
    std::FILE* fos_ = nullptr;
    int64_t ffileSize_ = 0;
    int64_t receiveFileSize_ = 0;
    std::optional<int64_t> ffileTime_;

    // Progress.
    int64_t progressByte_ = 0;
    int64_t progressStartMs_ = 0;
    int64_t progressLastMs_ = 0;

    std::string buf_;
    z_stream inflater_{};  // reused for every compressed chunk (under m_)
    bool inflaterReady_ = false;
};
