// The files command line: parsing, and argument errors reported before any connection.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "app/Cli.h"
#include "app/FilesCli.h"
#include "ftp/FtpRig.h"

// The first word after the command is split at its colon into host and port, and each later word
// that is not an option, the path with a space included, lands in args in order; --timeout after
// them is still read as an option and kept out of args.
TEST(FilesCli, ParsesTheFileCommandAndItsArguments) {
    CliOptions o;
    std::string error;
    ASSERT_TRUE(parseCliOptions(
        {"files", "host:5901", "get", "C:/a b.txt", "out", "--timeout", "5"}, o, error))
        << error;
    EXPECT_EQ(o.command, "files");
    EXPECT_EQ(o.host, "host");
    EXPECT_EQ(o.port, 5901);
    EXPECT_EQ(o.args, (std::vector<std::string>{"get", "C:/a b.txt", "out"}));
    EXPECT_EQ(o.timeoutSec, 5);

    // By number the number stands where the server would; everything after is the command.
    o = {};
    ASSERT_TRUE(parseCliOptions({"files", "--id", "123456789", "put", "a.txt", "b.txt"}, o, error))
        << error;
    EXPECT_EQ(o.id, "123456789");
    EXPECT_TRUE(o.host.empty());
    EXPECT_EQ(o.args, (std::vector<std::string>{"put", "a.txt", "b.txt"}));
    o = {};
    // Eight digits, one short of the number accepted above, make the parse fail.
    EXPECT_FALSE(parseCliOptions({"files", "--id", "12345678", "ls"}, o, error));
}

// Each case is either no verb at all or a verb with arguments runFiles refuses; it must return 1
// and print an error without ever trying the port.
TEST(FilesCli, WrongCommandsFailWithoutConnecting) {
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{}},        {{"cp", "a", "b"}}, {{"get", "a"}},
                 {{"mkdir"}}, {{"mv", "a"}},      {{"rm", "a", "b"}}};
    for (auto& c : cases) {
        CliOptions o;
        o.command = "files";
        o.host = "127.0.0.1";
        o.port = 1;  // nothing listens: a connection attempt would fail differently
        o.args = c.args;
        testing::internal::CaptureStderr();
        EXPECT_EQ(runFiles(o), 1);
        std::string err = testing::internal::GetCapturedStderr();
        // A message about the failed connection would show that runFiles tried port 1 before
        // checking the words.
        EXPECT_EQ(err.find("Cannot connect"), std::string::npos) << err;
        EXPECT_FALSE(err.empty());
    }
}

// put ends only once the server's listing shows the whole file: the data may still be in
// transit when the last chunk leaves, and a server that kept less of it (or none) makes the
// command fail instead of report success.
TEST(FilesCli, PutChecksTheStoredSizeInTheListing) {
    // listed says whether the listing after the upload holds up.txt, size is the size it shows for
    // it, and ok is the expected outcome; the local file has 5 bytes, so only 5 counts as whole.
    struct Case {
        const char* what;
        bool listed;
        int64_t size;
        bool ok;
    } cases[] = {{"whole", true, 5, true}, {"short", true, 3, false}, {"missing", false, 0, false}};
    QTemporaryDir dir;
    const std::string local = dir.filePath("up.txt").toStdString();
    {
        std::ofstream f(local, std::ios::binary);
        f << "hello";
    }
    for (const Case& k : cases) {
        // The server does the RFB version exchange, sends 1 as its 32-bit security word, reads the
        // client's one-byte init, sends its own server init, then answers file transfer messages
        // in a loop.
        ScriptedServer server([&](ScriptConn& c) {
            c.readTimeoutMs = 30000;
            ServeVersion(c, "RFB 003.006\n");
            c.putU32(1);
            c.getU8();
            PutServerInit(c, "desk");
            bool sent = false;
            for (;;) {
                FtMsg m = GetFt(c);
                if (m.ct == ftp::kAbortFileTransfer && m.param == 3)
                    PutFt(c, ftp::kFileTransferAccess, 0, 1, "");
                if (m.ct == ftp::kFileTransferOffer) PutFt(c, ftp::kFileAcceptHeader, 0, 0, "");
                // The listing shows up.txt only after EndOfFile, so a listing taken while chunks
                // are still arriving finds no file.
                if (m.ct == ftp::kEndOfFile) sent = true;
                if (m.ct == ftp::kCommand)
                    PutFt(c, ftp::kCommandReturn, ftp::kAFileRename, 0, m.data);
                // Each listing is the folder's own entry echoing the requested path, then up.txt
                // with the case's size when due, then an empty packet that ends it.
                if (m.ct == ftp::kDirContentRequest && m.param == ftp::kRDirContent) {
                    PutFt(c, ftp::kDirPacket, ftp::kADirectory, 0, m.data);
                    if (sent && k.listed)
                        PutFt(c, ftp::kDirPacket, ftp::kADirectory, 0,
                              FindData(0x20, "up.txt", uint64_t(k.size)));
                    PutFt(c, ftp::kDirPacket, 0, 0, "");
                }
            }
        });
        CliOptions o;
        o.command = "files";
        o.host = "127.0.0.1";
        o.port = server.port();
        o.timeoutSec = 20;
        o.args = {"put", local, "up.txt"};
        testing::internal::CaptureStderr();
        int rc = runFiles(o);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, k.ok ? 0 : 1) << k.what << ": " << err;
        if (!k.ok) {
            // For short, the listed 3 bytes are set against the local 5.
            EXPECT_NE(err.find(k.listed ? "the remote file holds 3 of 5 bytes"
                                        : "the sent file is not in the remote folder"),
                      std::string::npos)
                << k.what << ": " << err;
        }
    }
}
