// Command-line options of the connect-by-ID ways and the password sources.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>

#include "app/Cli.h"
#include "app/IdCli.h"

namespace {

// With --id, the positional argument after the command is the output file ("out.png"), not a host.
TEST(CliId, IdStandsForTheHost) {
    CliOptions o;
    std::string error;
    ASSERT_TRUE(parseCliOptions({"snapshot", "--id", "123456789", "out.png", "--directory",
                                 "dir.test:6000", "--directory-key", "k.pem"},
                                o, error))
        << error;
    EXPECT_EQ(o.command, "snapshot");
    EXPECT_EQ(o.id, "123456789");
    EXPECT_EQ(o.output, "out.png");
    EXPECT_EQ(o.directory, "dir.test:6000");
    EXPECT_EQ(o.directoryKey, "k.pem");
    // colorGiven stays false unless --color appears, as the probe case below shows.
    EXPECT_FALSE(o.colorGiven);

    // Resetting o keeps each parse independent of fields set by the previous one.
    o = {};
    ASSERT_TRUE(parseCliOptions({"probe", "--id", "123456789", "--color", "C8"}, o, error));
    EXPECT_TRUE(o.colorGiven);

    // Nine digits pass above, while eight digits, a trailing letter and an ID given together with
    // a host are all rejected.
    for (auto args : std::vector<std::vector<std::string>>{{"view", "--id", "12345678"},
                                                           {"view", "--id", "12345678a"},
                                                           {"view", "--id", "123456789", "host"}}) {
        o = {};
        // args[2] is the ID value in each case, so a failure names the rejected form.
        EXPECT_FALSE(parseCliOptions(args, o, error)) << args[2];
    }
}

// share accepts --directory but rejects any positional host.
TEST(CliId, ShareTakesNoHost) {
    CliOptions o;
    std::string error;
    ASSERT_TRUE(parseCliOptions({"share", "--directory", "dir.test"}, o, error)) << error;
    EXPECT_EQ(o.command, "share");
    o = {};
    EXPECT_FALSE(parseCliOptions({"share", "host"}, o, error));
}

// --sessions takes a positive count or "forever", stored as 0 for no limit. Zero, a negative, a
// word, empty text and an over-large count all fail with an error naming the option.
TEST(CliId, ShareSessionsCountOrForever) {
    struct Case {
        const char* value;
        bool ok;
        int sessions;  // 0: no limit
    } cases[] = {{"1", true, 1},   {"3", true, 3},    {"forever", true, 0}, {"0", false, 0},
                 {"-2", false, 0}, {"two", false, 0}, {"", false, 0},       {"9999999", false, 0}};
    for (const Case& c : cases) {
        CliOptions o;
        std::string error;
        EXPECT_EQ(parseCliOptions({"share", "--sessions", c.value}, o, error), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(o.sessions, c.sessions) << c.value;
        } else {
            EXPECT_NE(error.find("--sessions"), std::string::npos) << error;
        }
    }
    CliOptions o;
    std::string error;
    ASSERT_TRUE(parseCliOptions({"share"}, o, error)) << error;
    // Without --sessions, share defaults to a single session.
    EXPECT_EQ(o.sessions, 1);
}

// Unattended sharing only with a session password; the two kinds of password exclude each
// other; the admin's --session-password is the VNC password of the session.
TEST(CliId, ShareAcceptNeedsASessionPassword) {
    using V = std::vector<std::string>;
    // --accept alone fails, either password kind satisfies it, and giving both kinds fails even
    // without --accept.
    struct Case {
        V args;
        bool ok;
    } cases[] = {
        {{"share", "--accept"}, false},
        {{"share", "--accept", "--one-time-password"}, true},
        {{"share", "--accept", "--session-password-file", "/pw"}, true},
        {{"share", "--one-time-password", "--session-password-file", "/pw"}, false},
        {{"share", "--one-time-password"}, true},
    };
    for (const Case& c : cases) {
        CliOptions o;
        std::string error;
        EXPECT_EQ(parseCliOptions(c.args, o, error), c.ok) << c.args.back() << ": " << error;
        if (c.ok) {
            // accept must be true exactly when the second argument is --accept, so the bare
            // --one-time-password case checks that it stays false.
            EXPECT_EQ(o.accept, c.args[1] == "--accept");
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    CliOptions o;
    std::string error;
    // For probe with --id, --session-password fills the same password field as --password and sets
    // passwordGiven.
    ASSERT_TRUE(
        parseCliOptions({"probe", "--id", "123456789", "--session-password", "abc"}, o, error))
        << error;
    EXPECT_EQ(o.password, "abc");
    EXPECT_TRUE(o.passwordGiven);
}

// The order traced below: a password file wins over the environment variable, --password also wins
// over it, and the variable is used only when neither is given.
TEST(CliId, PasswordSources) {
    QTemporaryDir dir;
    const std::string file = dir.filePath("pw").toStdString();
    // The trailing newline is written so the comparison below shows that resolvePassword strips
    // it.
    std::ofstream(file) << "s3cret\n";
    ::setenv("PELORIN_PASSWORD", "fromenv", 1);
    std::string error;

    CliOptions o;
    ASSERT_TRUE(parseCliOptions({"probe", "h", "--password-file", file}, o, error));
    ASSERT_TRUE(resolvePassword(o, error));
    EXPECT_EQ(o.password, "s3cret");  // the file before the environment

    o = {};
    ASSERT_TRUE(parseCliOptions({"probe", "h"}, o, error));
    ASSERT_TRUE(resolvePassword(o, error));
    EXPECT_EQ(o.password, "fromenv");

    o = {};
    ASSERT_TRUE(parseCliOptions({"probe", "h", "--password", "given"}, o, error));
    ASSERT_TRUE(resolvePassword(o, error));
    EXPECT_EQ(o.password, "given");

    o = {};
    ASSERT_TRUE(parseCliOptions({"probe", "h", "--password-file", file + ".missing"}, o, error));
    // A named file that cannot be read is an error; resolvePassword does not fall back to the
    // environment variable, which is still set here.
    EXPECT_FALSE(resolvePassword(o, error));
    EXPECT_NE(error.find("password file"), std::string::npos);
    ::unsetenv("PELORIN_PASSWORD");
}

}  // namespace
