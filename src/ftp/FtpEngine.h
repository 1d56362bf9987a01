#pragma once
// The engine side of file transfer for one session: reads the type-7 messages the receive loop
// hands it, writes the requests, and moves files and zipped folders in both directions. It
// reports through FtpEvents, so the transfer window and the command line share it.
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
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
    // The same in bytes of the file, with the time since the transfer started.
    virtual void progressBytes(int64_t done, int64_t total, int64_t elapsedMs) {
        (void)done, (void)total, (void)elapsedMs;
    }
    // A transfer started on the wire (the window enters its busy state).
    virtual void transferBusy() {}
    // A send or a reception ended; the running flag is already cleared.
    virtual void transferEnded(bool sending, bool ok) { (void)sending, (void)ok; }
};

class FtpEngine {
public:
    // Where a transfer stands. Messages that do not fit the state (a header nobody asked for,
    // chunks after an abort) are read and dropped, so they cannot write into a finished file.
    // Finishing: the data is out; the server is asked to give the file its name.
    // Walking: a folder the server would not send as an archive is fetched file by file.
    enum class State { Idle, Offering, Sending, Finishing, Requesting, Receiving, Walking };

    FtpEngine(RfbConnection& rfb, FtpEvents* events);
    ~FtpEngine();
    FtpEngine(const FtpEngine&) = delete;
    FtpEngine& operator=(const FtpEngine&) = delete;

    // Receive thread: one file-transfer message, after its type byte(s).
    void readMessage();
    // The connection is gone: a reception ends as failed, a send stops.
    void connectionLost();

    // Requests; any thread. Errors are logged and swallowed.
    void requestPermission();
    // Ends the server's transfer session; the next window asks for permission again.
    void endSession();
    // Paths are the server's bytes (see encodeRemoteName).
    void listRemoteFolder(const std::string& rawPath);
    void listRemoteDrives();
    void createRemoteDirectory(const std::string& rawPath);
    void deleteRemoteFile(const std::string& rawPath);
    void renameRemoteFile(const std::string& rawOld, const std::string& rawNew);

    // Starts sending a local file or folder into a remote folder (its bytes, with the trailing
    // separator). False when it could not even start; sendFailed() tells the same.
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

    // Readable from any thread.
    // Permission was asked for and the session not ended since.
    bool sessionRequested() const { return sessionRequested_; }
    // The server has not refused file transfer.
    bool accessAllowed() const { return accessAllowed_; }
    // The last refusal said that the desktop offers no file transfer at all (the companion on
    // a Wayland desktop), not that its settings forbid it.
    bool notOffered() const { return notOffered_; }
    bool sendRunning() const { return sendRunning_; }
    bool sendFailed() const { return sendFailed_; }
    bool receiveRunning() const { return receiveRunning_; }
    bool receiveFailed() const { return receiveFailed_; }
    // Between a listing's folder name and its end.
    bool listingOpen() const { return listingOpen_; }

    // UI thread only, never read by the engine: the window's folders, kept here for the next
    // window of the same session.
    std::string lastLocalFolder, lastRemoteFolder;

    // Set before the first transfer, read by the transfer threads.
    // Where folder archives are packed before sending.
    std::string tempFolder;
    // Asked once per chunk sent: true makes the sender pause 25 ms (hidden window, 256 colours).
    std::function<bool()> slowSend;
    // Minimum time between progress reports.
    int progressIntervalMs = 300;

private:
    struct DeferredEvents;
    void startSession();
    void write(uint8_t contentType, uint16_t param, uint32_t size, const std::string& data);
    void writeText(uint8_t contentType, uint16_t param, uint32_t size, const std::string& text);
    bool readPayload(uint32_t len, uint32_t limit, std::string& out);
    void skip(int64_t len);

    // Receive thread: one handler per content type.
    void readDirPacket(int param);
    void readAccessAnswer();
    void readCommandReturn(int param);
    void readOfferAnswer();
    void readFileHeader();
    void readFileChunk();
    void readEndOfFile();
    void readServerAbort();
    // Under mutex_: answers to what the engine asked for itself while finishing a send.
    bool ownCommandAnswered(DeferredEvents& deferred, int kind, bool ok);
    bool ownListingAnswered(DeferredEvents& deferred, const std::vector<ftp::FtpEntry>* dirs,
                            const std::vector<ftp::FtpEntry>* files);

    // Sender thread.
    void senderTask(std::string source, bool temporary);
    // Under mutex_: a command or listing of the engine's own, whose answer the events never see.
    void ownCommand(uint8_t command, const std::string& rawText);
    void ownListing(const std::string& rawFolder);
    void ownRequest(std::deque<bool>& owners, uint8_t contentType, uint16_t param,
                    const std::string& rawText);
    // Under mutex_: the send is over; reports it and leaves the busy state.
    void finishSend(DeferredEvents& deferred, bool ok, const std::string& why);
    // Any thread but the sender itself.
    void joinSender();
    // Under mutex_: ends a reception as failed; sends an abort when tellServer.
    void failReception(DeferredEvents& deferred, const std::string& why, bool tellServer);
    void closeAndRemovePartFile();
    bool finishReception(std::string& why);
    // The thread that moves the current file; deferred is given when mutex_ is held.
    void reportProgress(DeferredEvents* deferred, int64_t done, int64_t total, bool sending,
                        bool force);

    RfbConnection& rfb_;
    FtpEvents* events_;  // set before the first message, then only read

    // Flags: written where the transfer state changes, read anywhere.
    std::atomic<bool> sessionRequested_{false};
    std::atomic<bool> accessAllowed_{true};
    std::atomic<bool> notOffered_{false};
    std::atomic<bool> abortRequested_{false};  // Stop: the sender or the next chunk honours it
    std::atomic<bool> sendRunning_{false};
    std::atomic<bool> sendFailed_{false};
    std::atomic<bool> receiveRunning_{false};
    std::atomic<bool> receiveFailed_{false};
    std::atomic<bool> listingOpen_{false};

    // Any thread, under mutex_: the state and the files of the running transfer.
    mutable std::mutex mutex_;
    State state_ = State::Idle;
    // Send.
    std::string sendSource_;
    bool sendTemporary_ = false;
    // A file goes to a part name and is renamed once complete, so an aborted send never
    // replaces a complete file; a folder goes as an archive the server may or may not unpack.
    std::string sendShownSource_;  // the local file or folder, for the history
    std::string sendRawFolder_, sendRawName_, sendRawPart_;
    std::string sendNote_;  // said after the send, e.g. the name a folder archive got
    bool renameRetried_ = false;
    // Who asked for each command and listing still unanswered (true: the engine itself); the
    // server answers them in order.
    std::deque<bool> commandOwners_, listingOwners_;
    bool ownListingOpen_ = false;
    // Receive.
    std::string partPath_;  // the "!UVNCPFT-" or "!UVNCDIR-" file being written
    std::string finalPath_;
    std::string requestedRaw_;  // what was asked for, as sent
    bool receivingFolder_ = false;
    std::FILE* partFile_ = nullptr;
    int64_t receivedBytes_ = 0;
    int64_t announcedSize_ = 0;
    std::optional<int64_t> announcedTime_;
    // A folder fetched file by file into a staging folder that takes its place when complete.
    struct FolderWalk {
        std::string staging, finalRoot;
        std::deque<std::pair<std::string, std::string>> folders, files;  // remote raw, local
    };
    std::optional<FolderWalk> walk_;
    // Under mutex_: the next step of the walk, or its end.
    void walkNext(DeferredEvents& deferred);
    void receptionSucceeded(DeferredEvents& deferred);
    void walkListing(DeferredEvents& deferred, const std::vector<ftp::FtpEntry>* dirs,
                     const std::vector<ftp::FtpEntry>* files);
    z_stream inflater_{};  // reused for every compressed chunk
    bool inflaterReady_ = false;

    // The sender thread: started by the offer's answer, joined before the next offer.
    std::thread sender_;
    std::atomic<bool> serverAborted_{false};

    // Progress: the thread that moves the current file (sender, or receive under mutex_).
    int64_t progressWireBytes_ = 0;
    int64_t progressStartMs_ = 0;
    int64_t progressLastMs_ = 0;

    // Receive thread only.
    std::vector<ftp::FtpEntry> listingFolders_, listingFiles_;
    std::string chunk_;
};
