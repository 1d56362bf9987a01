// The engine against a scripted server: what real servers rarely or never send.
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QTimeZone>
#include <random>

#include "common/ZipUtils.h"
#include "ftp/FtpRig.h"

using namespace ftp;

namespace {

// Compresses at level 6 into a buffer of the worst-case size, then trims it to the length
// compress2 reports.
std::string Deflate(const std::string& s) {
    uLongf n = compressBound(uLong(s.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
              uLong(s.size()), 6);
    out.resize(n);
    return out;
}

// Each chunk may inflate to at most 65536 bytes. A larger chunk or data that is not zlib throws,
// which fails the server script.
std::string Inflate(const std::string& s) {
    std::string out(65536, '\0');
    uLongf n = uLongf(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                   reinterpret_cast<const Bytef*>(s.data()), uLong(s.size())) != Z_OK)
        throw ScriptError("chunk does not inflate");
    out.resize(n);
    return out;
}

// Returns the same bytes for the same seed. Each byte is the low 8 bits of one mt19937 output, so
// the data hardly compresses.
std::string RandomBytes(size_t n, unsigned seed = 1) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(g());
    return s;
}

void WriteFile(const std::string& path, const std::string& data) {
    QFile f(QString::fromStdString(path));
    // An ASSERT in a void function only returns from this helper, so the calling test goes on
    // after a failed open.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data.data(), qint64(data.size()));
}

// A header announcing size bytes (the high word follows unless lo is -1).
void PutHeader(ScriptConn& c, int64_t size, const std::string& name) {
    // The size field carries the low 32 bits. For -1 these are all ones, which is read as "not
    // available".
    PutFt(c, kFileHeader, 0, int32_t(uint32_t(size)), name);
    // (5 << 32) + 7 sends 7 and then the high word 5. -1 sends no high word at all.
    if (uint32_t(size) != 0xFFFFFFFFu) c.putU32(uint32_t(uint64_t(size) >> 32));
}

}  // namespace

TEST(FtpEngine, PermissionGrantedStartsTheSessionAndAsksForDrives) {
    std::vector<FtMsg> got;
    FtpRig rig([&](ScriptConn& c) {
        // The script runs on the server's thread. got is read only after waitScripts has returned.
        got.push_back(GetFt(c));
        PutFt(c, kFileTransferAccess, 0, 0, "");
        got.push_back(GetFt(c));
        got.push_back(GetFt(c));
        // Two NUL-terminated drive entries. The engine reports them joined without the NULs, as
        // "C:lD:c".
        PutFt(c, kDirPacket, kADrivesList, 0, std::string("C:l\0D:c\0", 8));
    });
    rig.engine->requestPermission();
    ASSERT_TRUE(rig.events.waitFor([&] { return !rig.events.drives.empty(); }));
    EXPECT_EQ(rig.events.access, 1);
    EXPECT_EQ(rig.events.drives, "C:lD:c");
    ASSERT_TRUE(rig.server.waitScripts());
    ASSERT_EQ(got.size(), 3u);
    // Before permission is granted the client sends only an abort message, with param 3. The
    // session start and the drive request follow the grant.
    EXPECT_EQ(got[0].ct, kAbortFileTransfer);
    EXPECT_EQ(got[0].param, 3);
    EXPECT_EQ(got[1].ct, kFileTransferSessionStart);
    EXPECT_EQ(got[2].ct, kDirContentRequest);
    EXPECT_EQ(got[2].param, kRDrivesList);
}

TEST(FtpEngine, PermissionRefused) {
    FtpRig rig([&](ScriptConn& c) {
        GetFt(c);
        // An access answer with size -1 is a refusal.
        PutFt(c, kFileTransferAccess, 0, -1, "");
    });
    rig.engine->requestPermission();
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.access != 0; }));
    EXPECT_EQ(rig.events.access, -1);
    EXPECT_FALSE(rig.engine->accessAllowed());
}

// A server that showed no sign of UltraVNC file transfer is sent nothing of it (TigerVNC would
// end the session); the window hears "refused".
TEST(FtpEngine, ServerWithoutFileTransferIsSentNothing) {
    FtpRig rig(
        [&](ScriptConn& c) {
            // Any byte from the client within the first second fails the script.
            if (!c.readFor(1000).empty()) throw ScriptError("the client sent something");
        },
        false, "desk", true);
    rig.engine->requestPermission();
    rig.engine->listRemoteFolder("C:\\");
    // Against this rig the request is refused at once, without a message being sent. The window
    // hears "refused" (-1) and reception counts as failed.
    EXPECT_FALSE(rig.engine->requestRemoteFile("x", rig.path("x")));
    ASSERT_TRUE(rig.server.waitScripts());
    EXPECT_EQ(rig.server.failure(), "");
    EXPECT_EQ(rig.events.access, -1);
    EXPECT_TRUE(rig.engine->receiveFailed());
}

// A listing with every kind of entry, hostile names, broken records and unknown messages in
// between: the good entries arrive, the rest is dropped, and the stream stays in step.
TEST(FtpEngine, ListingKeepsRawNamesRefusesHostileOnesAndStaysInStep) {
    FtMsg request, del, ren;
    // The test expects the file time to come back as 1609459200 seconds. ft is that value plus
    // 11644473600, times 10000000.
    uint64_t ft = (1609459200ull + 11644473600ull) * 10000000ull;
    FtpRig rig([&](ScriptConn& c) {
        request = GetFt(c);
        // The first packet names the folder being listed. It arrives in dirNames, not among the
        // entries.
        PutFt(c, kDirPacket, kADirectory, 0, std::string("C:\\dir\0", 7));
        PutFt(c, kDirPacket, kADirectory, 0, FindData(0x10, ".."));
        PutFt(c, kDirPacket, kADirectory, 0, FindData(0x10, "sub", 0, 1700000000));
        // 2^32 + 10 = 4294967306 bytes, which checks that the size keeps its high part.
        PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, "big.iso", (1ull << 32) + 10, ft));
        // Latin-1 bytes are kept as raw and given a UTF-8 display name. The bytes that are already
        // UTF-8 stay as they are.
        PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, "caf\xE9"));
        PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, "utf\xC3\xA9"));
        // Names with separators, a drive prefix, a control character, or "." alone are dropped.
        for (const char* bad : {"../x", "a/b", "a\\b", "C:evil", "ctl\x01", "."})
            PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, bad));
        // An empty name, a record too short to parse and a text one byte over kMaxTextLength are
        // all dropped as well.
        PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, ""));
        PutFt(c, kDirPacket, kADirectory, 0, "short");
        PutFt(c, kDirPacket, kADirectory, 0, std::string(kMaxTextLength + 1, 'L'));
        // An unknown content type, an unknown directory parameter, checksums and an unknown
        // command answer are all skipped. The stream has to stay aligned so that the final empty
        // packet is still found.
        PutFt(c, 99, 0, 5, "unknown content type");
        PutFt(c, kDirPacket, 9, 0, "odd parameter");
        PutFt(c, kFileChecksums, 0, 0, "checksums");
        PutFt(c, kCommandReturn, 77, 0, "odd answer");
        // An empty packet with param 0 ends the listing.
        PutFt(c, kDirPacket, 0, 0, "");
        del = GetFt(c);
        ren = GetFt(c);
        // The delete is refused (-1), so an error line is expected. Its name is shown as UTF-8.
        PutFt(c, kCommandReturn, kAFileDelete, -1, "[ C:\\dir\\caf\xE9 ]");
        PutFt(c, kCommandReturn, kAFileRename, 0, "a.txt");
    });
    rig.engine->listRemoteFolder("C:\\dir\\");
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.listings == 1; }));
    EXPECT_EQ(request.ct, kDirContentRequest);
    EXPECT_EQ(request.param, kRDirContent);
    // The folder request carries the path with a terminating NUL.
    EXPECT_EQ(request.data, std::string("C:\\dir\\\0", 8));
    ASSERT_EQ(rig.events.dirNames, std::vector<std::string>{"C:\\dir"});
    ASSERT_EQ(rig.events.dirs.size(), 2u);
    EXPECT_EQ(rig.events.dirs[0].name, "..");
    EXPECT_EQ(rig.events.dirs[1].name, "sub");
    EXPECT_EQ(*rig.events.dirs[1].time, 1700000000);
    ASSERT_EQ(rig.events.files.size(), 3u);
    EXPECT_EQ(rig.events.files[0].size, 4294967306LL);
    EXPECT_EQ(*rig.events.files[0].time, 1609459200);
    EXPECT_EQ(rig.events.files[1].raw, "caf\xE9");
    EXPECT_EQ(rig.events.files[1].name, "caf\xC3\xA9");
    EXPECT_EQ(rig.events.files[2].name, "utf\xC3\xA9");
    EXPECT_FALSE(rig.engine->listingOpen());

    // The Latin-1 name is deleted by its own bytes, whatever the desktop's encoding.
    rig.engine->deleteRemoteFile("C:\\dir\\" + rig.events.files[1].raw);
    rig.engine->renameRemoteFile("a.txt", "b.txt");
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.commands.size() == 2; }));
    EXPECT_EQ(del.ct, kCommand);
    EXPECT_EQ(del.param, kCFileDelete);
    // The delete command carries the raw Latin-1 bytes and not the converted display name.
    EXPECT_EQ(del.data, std::string("C:\\dir\\caf\xE9\0", 12));
    EXPECT_EQ(ren.param, kCFileRename);
    // The rename data is "old*new" followed by a NUL.
    EXPECT_EQ(ren.data, std::string("a.txt*b.txt\0", 12));
    EXPECT_TRUE(rig.events.hasHistory(
        " > ERROR Could not Delete File On Remote Machine: C:\\dir\\caf\xC3\xA9"));
    EXPECT_TRUE(rig.events.hasHistory(" > Renamed File On Remote Machine: a.txt"));
}

TEST(FtpEngine, DriveNotReady) {
    FtpRig rig([&](ScriptConn& c) {
        GetFt(c);
        // A directory packet without a folder name means the drive is not ready. The engine warns,
        // reports notReady once and closes the listing.
        PutFt(c, kDirPacket, kADirectory, 0, "");
    });
    rig.engine->listRemoteFolder("A:\\");
    ASSERT_TRUE(rig.events.waitFor([&] {
        for (auto& h : rig.events.histories)
            if (h == " > WARNING: Remote Drive unavailable.") return true;
        return false;
    }));
    EXPECT_EQ(rig.events.notReady, 1);
    EXPECT_FALSE(rig.engine->listingOpen());
}

// How a server may end a file it was asked for, and what must be left on disk.
struct ReceiveCase {
    const char* name;
    // Plays the server after the client's request, given the file content to send.
    std::function<void(ScriptConn&, const std::string& content)> serve;
    // Whether the received file must replace the target.
    bool ok;
    bool clientAborts;  // the client must tell the server
};

class FtpReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(FtpReceive, OnlyACompleteFileTakesTheName) {
    const ReceiveCase& rc = GetParam();
    // 9000 random bytes followed by 30000 'z' bytes, 39000 in all. The first part compresses
    // poorly and the second part well.
    const std::string content = RandomBytes(9000, 7) + std::string(30000, 'z');
    FtMsg request;
    std::vector<FtMsg> after;
    FtpRig rig([&](ScriptConn& c) {
        request = GetFt(c);
        rc.serve(c, content);
        // Whatever the client still sends (acceptance, abort) until it goes quiet.
        Bytes rest = c.readFor(500);
        (void)rest;
    });
    std::string target = rig.path("file.bin");
    // The target starts with known content. A failed reception must leave it untouched.
    WriteFile(target, "old content");
    ASSERT_TRUE(rig.engine->requestRemoteFile("C:\\f.bin", target));
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; })) << rc.name;
    EXPECT_EQ(request.ct, kFileTransferRequest);
    EXPECT_EQ(request.data, std::string("C:\\f.bin\0", 9));
    EXPECT_EQ(rig.events.endedOk, rc.ok) << rc.name;
    EXPECT_EQ(rig.engine->receiveFailed(), !rc.ok);
    EXPECT_FALSE(rig.engine->receiveRunning());
    EXPECT_EQ(ReadFile(QString::fromStdString(target)), rc.ok ? content : "old content") << rc.name;
    // No part file or other leftover may remain in the rig folder, whatever the outcome.
    EXPECT_TRUE(rig.leftovers().isEmpty()) << rig.leftovers().join(",").toStdString();
    EXPECT_EQ(rig.events.hasHistory(" > File: <"), rc.ok);
    if (!rc.ok) {
        EXPECT_EQ(std::count(rig.events.statuses.begin(), rig.events.statuses.end(),
                             " > File successfully received"),
                  0);
    } else {
        // Progress must finish at 100, and every reported value must lie between 0 and 100.
        EXPECT_EQ(rig.events.percents.back(), 100);
        for (int p : rig.events.percents) EXPECT_TRUE(p >= 0 && p <= 100);
    }
    ASSERT_TRUE(rig.server.waitScripts());
    Bytes sent = rig.server.received();
    // After the request (and the acceptance) the client tells the server it aborts.
    const Bytes abortMsg = buildMessage(kAbortFileTransfer, 0, 0, "");
    bool abortSent =
        std::search(sent.begin(), sent.end(), abortMsg.begin(), abortMsg.end()) != sent.end();
    if (rc.clientAborts) {
        EXPECT_TRUE(abortSent) << rc.name;
    }
}

static void ServeAll(ScriptConn& c, const std::string& content, const std::string& name) {
    // The size and name header comes first, then the wait for the client's acceptance.
    PutHeader(c, int64_t(content.size()), name);
    FtMsg accept = GetFt(c);
    if (accept.ct != kFileHeader) throw ScriptError("no acceptance");
    // A size field of 1 marks a compressed chunk and 0 a raw one. The file mixes both: the first 8
    // KiB compressed, the second raw, the rest compressed. For 39000 bytes the compressed chunks
    // start at 16384, 24576 and 32768, and the last holds 6232 bytes.
    PutFt(c, kFilePacket, 0, 1, Deflate(content.substr(0, 8192)));
    PutFt(c, kFilePacket, 0, 0, content.substr(8192, 8192));
    for (size_t at = 16384; at < content.size(); at += 8192)
        PutFt(c, kFilePacket, 0, 1, Deflate(content.substr(at, 8192)));
    // The end-of-file message closes the file after the last chunk.
    PutFt(c, kEndOfFile, 0, 0, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpReceive,
    ::testing::Values(
        ReceiveCase{
            "complete",
            [](ScriptConn& c, const std::string& s) { ServeAll(c, s, "f.bin,12/24/2025 10:30"); },
            true, false},
        ReceiveCase{"no parsable time",
                    [](ScriptConn& c, const std::string& s) { ServeAll(c, s, "f.bin,not a time"); },
                    true, false},
        ReceiveCase{"ends short",
                    [](ScriptConn& c, const std::string& s) {
                        // Only 100 of the 39000 announced bytes arrive before the end. The server
                        // ended the file itself, so no client abort is required.
                        PutHeader(c, int64_t(s.size()), "f.bin");
                        GetFt(c);
                        PutFt(c, kFilePacket, 0, 0, s.substr(0, 100));
                        PutFt(c, kEndOfFile, 0, 0, "");
                    },
                    false, false},
        ReceiveCase{"more than announced",
                    [](ScriptConn& c, const std::string& s) {
                        // A 10-byte file is announced but 100 bytes are sent. The client must stop
                        // and tell the server.
                        PutHeader(c, 10, "f.bin");
                        GetFt(c);
                        PutFt(c, kFilePacket, 0, 0, s.substr(0, 100));
                        PutFt(c, kEndOfFile, 0, 0, "");
                    },
                    false, true},
        ReceiveCase{"chunk does not inflate",
                    [](ScriptConn& c, const std::string& s) {
                        PutHeader(c, int64_t(s.size()), "f.bin");
                        GetFt(c);
                        // A chunk flagged as compressed that is not valid zlib also makes the
                        // client abort.
                        PutFt(c, kFilePacket, 0, 1, "this is not zlib");
                        PutFt(c, kEndOfFile, 0, 0, "");
                    },
                    false, true},
        ReceiveCase{"chunk too long",
                    [](ScriptConn& c, const std::string& s) {
                        PutHeader(c, int64_t(s.size()), "f.bin");
                        GetFt(c);
                        // One byte over kMaxChunkLength is refused, which also makes the client
                        // abort.
                        PutFt(c, kFilePacket, 0, 0, std::string(kMaxChunkLength + 1, 'x'));
                        PutFt(c, kEndOfFile, 0, 0, "");
                    },
                    false, true},
        ReceiveCase{"server aborts",
                    [](ScriptConn& c, const std::string& s) {
                        PutHeader(c, int64_t(s.size()), "f.bin");
                        GetFt(c);
                        PutFt(c, kFilePacket, 0, 0, s.substr(0, 8192));
                        // After the server's abort the later packet and end of file must not
                        // complete the file. The server stopped it, so no client abort is
                        // expected.
                        PutFt(c, kAbortFileTransfer, 0, 0, "");
                        PutFt(c, kFilePacket, 0, 0, s.substr(8192, 8192));
                        PutFt(c, kEndOfFile, 0, 0, "");
                    },
                    false, false},
        ReceiveCase{"not available",
                    [](ScriptConn& c, const std::string&) { PutHeader(c, -1, "f.bin"); }, false,
                    false}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes '_'.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(uint8_t(ch))) ch = '_';
        return n;
    });

TEST(FtpEngine, HeaderTimeBecomesTheFileTime) {
    FtpRig rig([&](ScriptConn& c) {
        GetFt(c);
        ServeAll(c, std::string(20000, 'a'), "f.bin,12/24/2025 10:30");
    });
    std::string target = rig.path("timed.bin");
    rig.engine->requestRemoteFile("f.bin", target);
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
    ASSERT_TRUE(rig.events.endedOk);
    // "12/24/2025 10:30" after the comma in the header becomes the file's modification time, read
    // as UTC.
    EXPECT_EQ(QFileInfo(QString::fromStdString(target)).lastModified().toUTC(),
              QDateTime(QDate(2025, 12, 24), QTime(10, 30), QTimeZone::utc()));
}

TEST(FtpEngine, SizesAbove4GiBAreAnnouncedWhole) {
    FtpRig rig([&](ScriptConn& c) {
        GetFt(c);
        // (5 << 32) + 7 = 21474836487 bytes. The server aborts right after the acceptance, so
        // nothing is written.
        PutHeader(c, (5ll << 32) + 7, "huge.bin");
        GetFt(c);
        PutFt(c, kAbortFileTransfer, 0, 0, "");
    });
    // The US locale makes the status use commas to group thousands. The system locale is restored
    // once the transfer has ended.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    rig.engine->requestRemoteFile("huge.bin", rig.path("huge.bin"));
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
    QLocale::setDefault(QLocale::system());
    EXPECT_NE(std::find(rig.events.statuses.begin(), rig.events.statuses.end(),
                        "Received: 0 bytes of 21,474,836,487 bytes"),
              rig.events.statuses.end());
    EXPECT_TRUE(rig.leftovers().isEmpty());
}

// Headers nobody asked for and chunks after a Stop write nothing; the stream stays in step.
TEST(FtpEngine, UnsolicitedAndLateMessagesWriteNothing) {
    FtpRig rig([&](ScriptConn& c) {
        // A header, packet and end of file that nobody asked for, then an acceptance nobody
        // needed. None of them may create a file. The drive list after them shows the stream is
        // still in step.
        PutHeader(c, 5, "ghost.bin");
        PutFt(c, kFilePacket, 0, 0, "ghost");
        PutFt(c, kEndOfFile, 0, 0, "");
        PutFt(c, kFileAcceptHeader, 0, 0, "nobody offered");
        PutFt(c, kDirPacket, kADrivesList, 0, std::string("C:l\0", 4));
        GetFt(c);  // the request
        PutHeader(c, 100000, "f.bin");
        GetFt(c);  // the acceptance
        PutFt(c, kFilePacket, 0, 0, std::string(8192, 'a'));
        // This read waits for the client's abort, sent after the test calls abort().
        GetFt(c);  // the client's abort after Stop
        // The late packet and end of file come after the abort and must write nothing. The drive
        // list "D:l" after them proves they were read and skipped.
        PutFt(c, kFilePacket, 0, 0, std::string(8192, 'b'));
        PutFt(c, kEndOfFile, 0, 0, "");
        PutFt(c, kDirPacket, kADrivesList, 0, std::string("D:l\0", 4));
    });
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.drives == "C:l"; }));
    EXPECT_TRUE(QDir(rig.dir.path()).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(rig.events.ended, 0);
    std::string target = rig.path("f.bin");
    rig.engine->requestRemoteFile("f.bin", target);
    ASSERT_TRUE(rig.events.waitFor([&] { return !rig.events.percents.empty(); }));
    ASSERT_TRUE(rig.events.waitFor([&] {
        return std::find(rig.events.statuses.begin(), rig.events.statuses.end(),
                         "Received: 0 bytes of " + ftp::formatCount(100000) + " bytes") !=
               rig.events.statuses.end();
    }));
    // Stop, while the server is silent.
    rig.engine->abort();
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.drives == "D:l"; }));
    EXPECT_EQ(rig.events.ended, 1);
    EXPECT_FALSE(rig.events.endedOk);
    // Hidden files count too, so the part file must also be gone.
    EXPECT_TRUE(QDir(rig.dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(rig.events.hasHistory(" > Error - File: <"));
}

TEST(FtpEngine, ConnectionLostMidReceptionLeavesNothing) {
    FtpRig rig([&](ScriptConn& c) {
        GetFt(c);
        PutHeader(c, 100000, "f.bin");
        GetFt(c);
        PutFt(c, kFilePacket, 0, 0, std::string(8192, 'a'));
        // The connection closes after one packet of the announced 100000 bytes.
        c.close();
    });
    std::string target = rig.path("f.bin");
    rig.engine->requestRemoteFile("f.bin", target);
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
    EXPECT_FALSE(rig.events.endedOk);
    EXPECT_TRUE(rig.engine->receiveFailed());
    EXPECT_TRUE(QDir(rig.dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// What a send puts on the wire for files of different kinds.
struct SendCase {
    const char* name;
    std::string content;
    // For compressed chunks the length is counted after inflating.
    std::vector<size_t> rawChunks;  // bytes per chunk before compression
    // Whether every chunk must carry the compressed flag.
    bool compressed;
};

class FtpSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(FtpSend, ChunksAndEnd) {
    const SendCase& sc = GetParam();
    FtMsg offer;
    std::vector<FtMsg> chunks;
    FtMsg last;
    std::string rename;
    FtpRig rig([&](ScriptConn& c) {
        offer = GetFt(c);
        PutFt(c, kFileAcceptHeader, 0, 0, "ok");
        for (;;) {
            // Packets are collected up to the first message of another type, which must be the end
            // of file.
            FtMsg m = GetFt(c);
            if (m.ct != kFilePacket) {
                last = m;
                break;
            }
            chunks.push_back(m);
        }
        rename = AnswerCommand(c, kCFileRename);
    });
    std::string src = rig.path("up.bin");
    WriteFile(src, sc.content);
    ASSERT_TRUE(rig.engine->offerLocalFile(src, "C:\\in\\"));
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
    ASSERT_TRUE(rig.server.waitScripts());
    EXPECT_TRUE(rig.events.endedOk);
    EXPECT_FALSE(rig.engine->sendRunning());
    EXPECT_EQ(offer.ct, kFileTransferOffer);
    // The offer's size field holds the length. hi stays 0 for files under 4 GiB.
    EXPECT_EQ(offer.size, int32_t(sc.content.size()));
    EXPECT_EQ(offer.hi, 0u);
    std::string when =
        formatWireTime(QFileInfo(QString::fromStdString(src)).lastModified().toSecsSinceEpoch());
    // The data goes to a part name; only the complete file takes the real one.
    EXPECT_EQ(offer.data, "C:\\in\\!UVNCPFT-up.bin," + when + std::string(1, '\0'));
    EXPECT_EQ(rename, "C:\\in\\!UVNCPFT-up.bin*C:\\in\\up.bin");
    ASSERT_EQ(chunks.size(), sc.rawChunks.size()) << sc.name;
    std::string joined;
    for (size_t i = 0; i < chunks.size(); i++) {
        // Zeros are sent compressed and random bytes raw, so a chunk is compressed only when that
        // shrinks it, according to these cases.
        EXPECT_EQ(chunks[i].size, sc.compressed ? 1 : 0) << sc.name << " chunk " << i;
        std::string piece = chunks[i].size ? Inflate(chunks[i].data) : chunks[i].data;
        // 20000 bytes split into 8192, 8192 and 3616 bytes (20000 - 16384). An empty file sends no
        // chunk, only the end of file.
        EXPECT_EQ(piece.size(), sc.rawChunks[i]);
        joined += piece;
    }
    EXPECT_EQ(joined, sc.content);
    EXPECT_EQ(last.ct, kEndOfFile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpSend,
    ::testing::Values(SendCase{"zeros", std::string(20000, '\0'), {8192, 8192, 3616}, true},
                      SendCase{"random", RandomBytes(20000), {8192, 8192, 3616}, false},
                      SendCase{"empty", std::string(), {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FtpEngine, RefusedOfferEndsTheSend) {
    FtpRig rig([&](ScriptConn& c) {
        GetFt(c);
        // An acceptance with size -1 refuses the offer.
        PutFt(c, kFileAcceptHeader, 0, -1, "");
    });
    std::string src = rig.path("up.bin");
    WriteFile(src, "data");
    rig.engine->offerLocalFile(src, "C:\\");
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
    EXPECT_FALSE(rig.engine->sendRunning());
    EXPECT_TRUE(rig.engine->sendFailed());
    EXPECT_TRUE(rig.events.hasHistory(" > Error - Remote file not available for writing."));
}

TEST(FtpEngine, ServerAbortStopsARunningSend) {
    // 8 MiB is far more than the three chunks read before the abort, so the send is still running
    // when the abort arrives.
    const std::string content = RandomBytes(8u << 20);
    size_t seen = 0;
    FtMsg last;
    FtpRig rig([&](ScriptConn& c) {
        GetFt(c);
        PutFt(c, kFileAcceptHeader, 0, 0, "");
        for (int i = 0; i < 3; i++) seen += GetFt(c).data.size();
        PutFt(c, kAbortFileTransfer, 0, 0, "");
        // The packets already under way are counted. The loop then stops at the first other
        // message, which must be the client's own abort.
        for (;;) {
            FtMsg m = GetFt(c);
            if (m.ct != kFilePacket) {
                last = m;
                break;
            }
            seen += m.data.size();
        }
    });
    std::string src = rig.path("big.bin");
    WriteFile(src, content);
    rig.engine->offerLocalFile(src, "C:\\");
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
    ASSERT_TRUE(rig.server.waitScripts());
    EXPECT_FALSE(rig.events.endedOk);
    EXPECT_TRUE(rig.engine->sendFailed());
    EXPECT_EQ(last.ct, kAbortFileTransfer);
    // Fewer bytes than the file reached the server, so the send really stopped.
    EXPECT_LT(seen, content.size());
}

TEST(FtpEngine, StopDuringASend) {
    FtMsg last;
    std::string removed;
    FtpRig rig([&](ScriptConn& c) {
        GetFt(c);
        PutFt(c, kFileAcceptHeader, 0, 0, "");
        for (;;) {
            FtMsg m = GetFt(c);
            if (m.ct != kFilePacket) {
                last = m;
                break;
            }
        }
        // After the abort the client deletes what it sent. The script answers that delete and
        // records its path.
        removed = AnswerCommand(c, kCFileDelete);
    });
    std::string src = rig.path("big.bin");
    WriteFile(src, RandomBytes(64u << 20));
    // Each chunk is slowed down, so a 64 MiB file is still sending when Stop arrives after the
    // first progress report.
    rig.engine->slowSend = [] { return true; };  // 25 ms per chunk: Stop comes in time
    rig.engine->offerLocalFile(src, "C:\\");
    ASSERT_TRUE(rig.events.waitFor([&] { return !rig.events.percents.empty(); }));
    rig.engine->abort();
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
    ASSERT_TRUE(rig.server.waitScripts());
    EXPECT_FALSE(rig.events.endedOk);
    EXPECT_EQ(last.ct, kAbortFileTransfer);
    // What arrived is removed under its part name; the target itself is never touched.
    EXPECT_EQ(removed, "C:\\!UVNCPFT-big.bin");
    EXPECT_TRUE(rig.events.hasHistory(" > Error - File: <"));
    // The engine's own clean-up is not reported as the user's command.
    EXPECT_TRUE(rig.events.commands.empty());
}

// A server whose rename does not replace an existing file (Windows): the old file is deleted
// only once the new one is complete beside it, then the rename is tried again. One that
// refuses even then keeps neither the part file nor a false success.
TEST(FtpEngine, PartFileRenamedOverAnExistingFile) {
    struct Case {
        int32_t second;
        bool ok;
    } cases[] = {{0, true}, {-1, false}};
    for (const Case& k : cases) {
        std::vector<std::string> commands;
        FtpRig rig([&](ScriptConn& c) {
            GetFt(c);
            PutFt(c, kFileAcceptHeader, 0, 0, "");
            while (GetFt(c).ct == kFilePacket) {
            }
            // The first rename is refused (-1), as when the target already exists.
            commands.push_back(AnswerCommand(c, kCFileRename, -1));
            // Only then is the existing target deleted, so the old file stays until the new one is
            // complete beside it.
            commands.push_back(AnswerCommand(c, kCFileDelete));
            commands.push_back(AnswerCommand(c, kCFileRename, k.second));
            if (!k.ok) commands.push_back(AnswerCommand(c, kCFileDelete));
        });
        std::string src = rig.path("up.bin");
        WriteFile(src, "data");
        ASSERT_TRUE(rig.engine->offerLocalFile(src, "C:\\in\\"));
        ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
        ASSERT_TRUE(rig.server.waitScripts());
        EXPECT_EQ(rig.events.endedOk, k.ok);
        std::vector<std::string> want = {"C:\\in\\!UVNCPFT-up.bin*C:\\in\\up.bin", "C:\\in\\up.bin",
                                         "C:\\in\\!UVNCPFT-up.bin*C:\\in\\up.bin"};
        if (!k.ok) want.push_back("C:\\in\\!UVNCPFT-up.bin");
        EXPECT_EQ(commands, want);
        // These renames and deletes belong to the engine, so none of them is reported as a user
        // command.
        EXPECT_TRUE(rig.events.commands.empty());
        // The history must never show the internal part-file prefix.
        for (auto& h : rig.events.histories) EXPECT_EQ(h.find("!UVNC"), std::string::npos) << h;
    }
}

// After the archive the engine lists the folder: a server that unpacked it has no archive
// left; one that keeps it as it is gets it renamed to a name that says it is an archive (one
// not taken yet), and the user is told.
TEST(FtpEngine, FolderSentAsZipAndTheArchiveRemoved) {
    struct Case {
        bool unpacks;
        std::string rename;  // expected, when the server keeps the archive
    } cases[] = {{true, ""}, {false, "C:\\in\\!UVNCDIR-Docs.zip*C:\\in\\Docs (2).zip"}};
    for (const Case& k : cases) {
        std::string archive, rename;
        FtMsg offer;
        FtpRig rig([&](ScriptConn& c) {
            offer = GetFt(c);
            PutFt(c, kFileAcceptHeader, 0, 0, "");
            for (;;) {
                FtMsg m = GetFt(c);
                // The first non-packet message, the end of file, ends the archive.
                if (m.ct != kFilePacket) break;
                archive += m.size ? Inflate(m.data) : m.data;
            }
            // After the archive, the client must list exactly the target folder, C:\in\.
            FtMsg list = GetFt(c);
            if (list.ct != kDirContentRequest || list.data != std::string("C:\\in\\\0", 7))
                throw ScriptError("not the listing of the target folder");
            PutFt(c, kDirPacket, kADirectory, 0, list.data);
            PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, "Docs.zip", 3));
            // A folder "Docs" beside the listing means the server unpacked the archive. "other"
            // together with the part archive still being there means it did not.
            PutFt(c, kDirPacket, kADirectory, 0, FindData(0x10, k.unpacks ? "Docs" : "other"));
            if (!k.unpacks)
                PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, "!UVNCDIR-Docs.zip"));
            PutFt(c, kDirPacket, 0, 0, "");
            if (!k.unpacks) rename = AnswerCommand(c, kCFileRename);
        });
        QTemporaryDir tmp;
        // The archive is packed in this temporary folder, which must be empty again once the send
        // ends.
        rig.engine->tempFolder = tmp.path().toStdString();
        QDir(rig.dir.path()).mkpath("Docs/inner");
        WriteFile(rig.path("Docs/a.txt"), "alpha");
        WriteFile(rig.path("Docs/inner/b.txt"), RandomBytes(30000));
        ASSERT_TRUE(rig.engine->offerLocalFile(rig.path("Docs"), "C:\\in\\"));
        ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
        ASSERT_TRUE(rig.server.waitScripts());
        EXPECT_TRUE(rig.events.endedOk);
        EXPECT_EQ(rename, k.rename);
        // The listing was made by the engine for itself, so no listing event reaches the window.
        EXPECT_EQ(rig.events.listings, 0);  // the engine's own listing is not shown
        EXPECT_EQ(rig.events.hasHistory(" > The remote machine does not unpack folders; the folder "
                                        "arrived as the archive Docs (2).zip"),
                  !k.unpacks);
        for (auto& h : rig.events.histories) EXPECT_EQ(h.find("!UVNC"), std::string::npos) << h;
        // The offer names the part archive in the target folder, with the time after the comma.
        EXPECT_EQ(offer.data.rfind("C:\\in\\!UVNCDIR-Docs.zip,", 0), 0u) << offer.data;
        EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::Files).isEmpty());
        // What arrived unpacks to the same files.
        QTemporaryDir out;
        WriteFile(out.filePath("got.zip").toStdString(), archive);
        // Unpacking what the server received has to give back both files, the one in the subfolder
        // included.
        ASSERT_TRUE(unzipFile(out.filePath("x"), out.filePath("got.zip"), true));
        EXPECT_EQ(ReadFile(out.filePath("x/a.txt")), "alpha");
        EXPECT_EQ(ReadFile(out.filePath("x/inner/b.txt")),
                  ReadFile(QString::fromStdString(rig.path("Docs/inner/b.txt"))));
    }
}

TEST(FtpEngine, FolderThatCannotBePackedSendsNoOffer) {
    FtpRig rig([&](ScriptConn& c) {
        if (!c.readFor(1000).empty()) throw ScriptError("the client sent something");
    });
    // The packing folder does not exist, so the archive cannot be made.
    rig.engine->tempFolder = rig.path("no/such/folder");
    QDir(rig.dir.path()).mkpath("Docs");
    WriteFile(rig.path("Docs/a.txt"), "alpha");
    // The offer fails before anything is sent, and the script confirms the client stayed silent.
    EXPECT_FALSE(rig.engine->offerLocalFile(rig.path("Docs"), "C:\\"));
    EXPECT_TRUE(rig.engine->sendFailed());
    EXPECT_FALSE(rig.engine->sendRunning());
    ASSERT_TRUE(rig.server.waitScripts());
    EXPECT_EQ(rig.server.failure(), "");
}

namespace {
std::string ZipWith(const std::vector<std::pair<std::string, std::string>>& entries) {
    QTemporaryDir tmp;
    std::string path = tmp.filePath("z.zip").toStdString();
    int err = 0;
    // The archive is written under a temporary folder. Its bytes are read back before the folder
    // is removed at return.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (auto& [name, data] : entries) {
        // With freep 0 the source points at the caller's data without taking it over. entries
        // stays alive until zip_close has written the file.
        zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    zip_close(z);
    return ReadFile(QString::fromStdString(path));
}
}  // namespace

TEST(FtpEngine, FolderReceivedIsUnpackedAndAnEscapingArchiveRefused) {
    const std::string good = ZipWith({{"a.txt", "alpha"}, {"inner/b.txt", "beta"}});
    const std::string evil = ZipWith({{"ok.txt", "fine"}, {"../evil.txt", "escaped"}});
    std::vector<FtMsg> requests;
    FtpRig rig([&](ScriptConn& c) {
        for (const std::string* z : {&good, &evil}) {
            requests.push_back(GetFt(c));
            PutHeader(c, int64_t(z->size()), "Docs.zip");
            GetFt(c);
            PutFt(c, kFilePacket, 0, 0, *z);
            PutFt(c, kEndOfFile, 0, 0, "");
        }
    });
    // A name in "[ ]" asks for a folder. The received archive is unpacked at the target path.
    rig.engine->requestRemoteFile("C:\\x\\[ Docs ]", rig.path("Docs"));
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
    EXPECT_TRUE(rig.events.endedOk);
    EXPECT_EQ(ReadFile(QString::fromStdString(rig.path("Docs/a.txt"))), "alpha");
    EXPECT_EQ(ReadFile(QString::fromStdString(rig.path("Docs/inner/b.txt"))), "beta");
    EXPECT_TRUE(rig.leftovers().isEmpty());

    QDir(rig.dir.path()).mkpath("sub");
    // The second archive holds an entry that climbs out with "../". It must be refused as a whole,
    // with nothing written outside or inside sub.
    rig.engine->requestRemoteFile("C:\\x\\[ Evil ]", rig.path("sub/Evil"));
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 2; }));
    EXPECT_FALSE(rig.events.endedOk);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(rig.path("evil.txt"))));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(rig.path("sub/Evil"))));
    EXPECT_TRUE(QDir(QString::fromStdString(rig.path("sub")))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
    ASSERT_EQ(requests.size(), 2u);
    // The folder request carries the bracketed name with a terminating NUL.
    EXPECT_EQ(requests[0].data, std::string("C:\\x\\[ Docs ]\0", 14));
}

// A server that does not pack folders answers the folder request with "not available": the
// folder is listed and fetched file by file into a staging folder, which takes the folder's
// place only when every file is there. A file that fails leaves nothing behind, and an older
// folder of that name stays as it was.
TEST(FtpEngine, FolderFetchedFileByFileWhereTheServerDoesNotPackIt) {
    for (bool secondFileThere : {true, false}) {
        std::vector<std::string> asked;
        FtpRig rig([&](ScriptConn& c) {
            // Records each request's data up to the first NUL: a path for file and listing
            // requests, a folder path for listings.
            auto request = [&] {
                FtMsg m = GetFt(c);
                asked.push_back(m.data.substr(0, m.data.find('\0')));
                return m;
            };
            // Sends one whole file: header, wait for acceptance, one raw packet, end of file.
            auto serve = [&](const std::string& data) {
                PutHeader(c, int64_t(data.size()), "x");
                GetFt(c);  // acceptance
                PutFt(c, kFilePacket, 0, 0, data);
                PutFt(c, kEndOfFile, 0, 0, "");
            };
            request();
            // "Not available" tells the client the folder cannot come as an archive, so it has to
            // walk the folder.
            PutHeader(c, -1, "");  // not available as an archive
            // The folder listing comes back with the subfolder "inner" and the file "a.txt".
            FtMsg list = request();
            PutFt(c, kDirPacket, kADirectory, 0, list.data);
            PutFt(c, kDirPacket, kADirectory, 0, FindData(0x10, ".."));
            PutFt(c, kDirPacket, kADirectory, 0, FindData(0x10, "inner"));
            PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, "a.txt", 5));
            PutFt(c, kDirPacket, 0, 0, "");
            request();
            serve("alpha");
            list = request();
            PutFt(c, kDirPacket, kADirectory, 0, list.data);
            PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, "b.txt", 4));
            PutFt(c, kDirPacket, 0, 0, "");
            // The files of a folder are fetched before its subfolders are listed, as asked shows:
            // a.txt comes before the listing of inner.
            request();
            if (secondFileThere)
                serve("beta");
            else
                PutHeader(c, -1, "");
        });
        QDir(rig.dir.path()).mkpath("Docs");
        // An existing folder with old.txt must keep that file in both cases.
        WriteFile(rig.path("Docs/old.txt"), "older");
        rig.engine->requestRemoteFile("C:\\x\\[ Docs ]", rig.path("Docs"));
        ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
        ASSERT_TRUE(rig.server.waitScripts());
        EXPECT_EQ(rig.events.endedOk, secondFileThere);
        EXPECT_EQ(asked, (std::vector<std::string>{"C:\\x\\[ Docs ]", "C:\\x\\Docs\\",
                                                   "C:\\x\\Docs\\a.txt", "C:\\x\\Docs\\inner\\",
                                                   "C:\\x\\Docs\\inner\\b.txt"}));
        EXPECT_EQ(ReadFile(QString::fromStdString(rig.path("Docs/old.txt"))), "older");
        EXPECT_EQ(ReadFile(QString::fromStdString(rig.path("Docs/a.txt"))),
                  secondFileThere ? "alpha" : "<missing>");
        EXPECT_EQ(ReadFile(QString::fromStdString(rig.path("Docs/inner/b.txt"))),
                  secondFileThere ? "beta" : "<missing>");
        EXPECT_TRUE(rig.leftovers().isEmpty()) << rig.leftovers().join(",").toStdString();
        EXPECT_EQ(rig.events.listings, 0);  // the walk's listings are the engine's own
        for (auto& h : rig.events.histories) EXPECT_EQ(h.find("!UVNC"), std::string::npos) << h;
    }
}

// The same exchange inside the SecureVNC stream: every client message carries the doubled type.
TEST(FtpEngine, ListingAndTransferOverSecureVnc) {
    const std::string content = RandomBytes(20000, 3);
    std::string uploaded;
    FtpRig rig(
        [&](ScriptConn& c) {
            GetFt(c);
            PutFt(c, kDirPacket, kADirectory, 0, std::string("C:\\\0", 4));
            PutFt(c, kDirPacket, kADirectory, 0, FindData(0x20, "f.bin", content.size()));
            PutFt(c, kDirPacket, 0, 0, "");
            GetFt(c);
            ServeAll(c, content, "f.bin");
            GetFt(c);
            PutFt(c, kFileAcceptHeader, 0, 0, "");
            for (;;) {
                FtMsg m = GetFt(c);
                if (m.ct != kFilePacket) break;
                uploaded += m.size ? Inflate(m.data) : m.data;
            }
            AnswerCommand(c, kCFileRename);
        },
        true);
    ASSERT_TRUE(rig.client->rfb->stream()->isEncrypted);
    rig.engine->listRemoteFolder("C:\\");
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.listings == 1; }));
    ASSERT_EQ(rig.events.files.size(), 1u);
    rig.engine->requestRemoteFile("C:\\f.bin", rig.path("f.bin"));
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 1; }));
    EXPECT_TRUE(rig.events.endedOk);
    EXPECT_EQ(ReadFile(QString::fromStdString(rig.path("f.bin"))), content);
    // The file just downloaded is sent back. Its bytes must arrive unchanged after compression and
    // encryption.
    rig.engine->offerLocalFile(rig.path("f.bin"), "C:\\up\\");
    ASSERT_TRUE(rig.events.waitFor([&] { return rig.events.ended == 2; }));
    ASSERT_TRUE(rig.server.waitScripts());
    EXPECT_TRUE(rig.events.endedOk);
    EXPECT_EQ(uploaded, content);
}
