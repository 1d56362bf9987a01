// The files command line: parsing, and argument errors reported before any connection.
#include <gtest/gtest.h>

#include "app/Cli.h"
#include "app/FilesCli.h"

TEST(FilesCli, ParsesTheFileCommandAndItsArguments) {
    CliOptions o;
    std::string error;
    ASSERT_TRUE(ParseCliOptions(
        {"files", "host:5901", "get", "C:/a b.txt", "out", "--timeout", "5"}, o, error))
        << error;
    EXPECT_EQ(o.command, "files");
    EXPECT_EQ(o.host, "host");
    EXPECT_EQ(o.port, 5901);
    EXPECT_EQ(o.args, (std::vector<std::string>{"get", "C:/a b.txt", "out"}));
    EXPECT_EQ(o.timeoutSec, 5);

    // By number the number stands where the server would; everything after is the command.
    o = {};
    ASSERT_TRUE(ParseCliOptions({"files", "--id", "123456789", "put", "a.txt", "b.txt"}, o, error))
        << error;
    EXPECT_EQ(o.id, "123456789");
    EXPECT_TRUE(o.host.empty());
    EXPECT_EQ(o.args, (std::vector<std::string>{"put", "a.txt", "b.txt"}));
    o = {};
    EXPECT_FALSE(ParseCliOptions({"files", "--id", "12345678", "ls"}, o, error));
}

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
        EXPECT_EQ(RunFiles(o), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Cannot connect"), std::string::npos) << err;
        EXPECT_FALSE(err.empty());
    }
}
