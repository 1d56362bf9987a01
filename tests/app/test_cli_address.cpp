// The command line as VNC users write it: server addresses with display numbers and ports,
// --help and --version anywhere on the line.
#include <gtest/gtest.h>

#include "app/Cli.h"

namespace {

// The table pins the display-number rule of splitServerAddress. After one colon, 0 to 99 is a
// display number added to 5900 (":1" gives 5901, ":99" gives 5999), while 100 and above is taken
// as a port as written. After a double colon the value is the port itself, so "::22" gives 22.
// Brackets are stripped from IPv6 hosts, and an unbracketed host with several colons is read whole
// as an IPv6 literal with port 5900.
TEST(CliAddress, ReadsDisplaysAndPortsAsVncViewersDo) {
    // Rejected forms cover an empty or non-numeric suffix, 65536 (past the 16-bit range), port 0
    // after a double colon, an empty host, text after the closing bracket and a missing closing
    // bracket.
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"example.org", true, "example.org", 5900},
        {"example.org:0", true, "example.org", 5900},
        {"example.org:1", true, "example.org", 5901},
        {"example.org:99", true, "example.org", 5999},
        {"example.org:100", true, "example.org", 100},
        {"example.org:5901", true, "example.org", 5901},
        {"example.org::5901", true, "example.org", 5901},
        {"example.org::22", true, "example.org", 22},
        {"10.0.0.7:2", true, "10.0.0.7", 5902},
        {"10.0.0.7::5555", true, "10.0.0.7", 5555},
        {"[::1]", true, "::1", 5900},
        {"[::1]:3", true, "::1", 5903},
        {"[::1]::6000", true, "::1", 6000},
        {"[fe80::1]:5905", true, "fe80::1", 5905},
        {"::1", true, "::1", 5900},
        {"fe80::1", true, "fe80::1", 5900},  // a bare IPv6 literal, not fe80 port 1
        {"2001:db8::7", true, "2001:db8::7", 5900},
        {"host:", false, "", 0},
        {"host::", false, "", 0},
        {"host:x", false, "", 0},
        {"host:65536", false, "", 0},
        {"host::0", false, "", 0},
        {":5901", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[::1", false, "", 0},
        {"", false, "", 0},
    };
    // Each case starts port at 5900, so a plain host expects 5900 back; for rejected cases only
    // the boolean result is checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        int port = 5900;
        ASSERT_EQ(splitServerAddress(c.text, host, port), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

// --help and -h are accepted alone, after the command or after a host, and parsing still succeeds
// with help set.
TEST(CliOptions, HelpAndVersionWorkWithAnyCommand) {
    for (std::vector<std::string> args : {std::vector<std::string>{"view", "--help"},
                                          {"--help"},
                                          {"-h"},
                                          {"probe", "-h"},
                                          {"view", "host:1", "--help"}}) {
        CliOptions o;
        std::string error;
        EXPECT_TRUE(parseCliOptions(args, o, error)) << error;
        EXPECT_TRUE(o.help);
    }
    CliOptions o;
    std::string error;
    EXPECT_TRUE(parseCliOptions({"view", "--version"}, o, error)) << error;
    EXPECT_TRUE(o.version);
    // rfind at position 0 checks a prefix only: the version text must begin with the program name
    // and a space.
    EXPECT_EQ(cliVersion().rfind("pelorin ", 0), 0u);
    EXPECT_NE(cliUsage().find("HOST::PORT"), std::string::npos);

    CliOptions v;
    // "box:2" goes through the same address rule (display 2 gives 5902), and --password consumes
    // its value instead of leaving it as a second host.
    ASSERT_TRUE(parseCliOptions({"view", "box:2", "--password", "p"}, v, error)) << error;
    EXPECT_EQ(v.command, "view");
    EXPECT_EQ(v.host, "box");
    EXPECT_EQ(v.port, 5902);
    CliOptions bad;
    // An unknown option fails with this exact message naming the option.
    EXPECT_FALSE(parseCliOptions({"view", "box", "--bogus"}, bad, error));
    EXPECT_EQ(error, "unknown option: --bogus");
}

// The encoding by number or name, and the JPEG quality within 0 to 9.
TEST(CliOptions, EncodingAndQuality) {
    // The first case expects quality -1 when --quality is absent; the -1 values in failing cases
    // are never compared.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int encoding, quality;
        std::string error;
    } cases[] = {
        {{"--encoding", "tight"}, true, 7, -1, ""},
        {{"--encoding", "zrle", "--quality", "0"}, true, 16, 0, ""},
        {{"--encoding", "5", "--quality", "9"}, true, 5, 9, ""},
        {{"--quality", "10"}, false, -1, -1, "the quality must be 0 to 9"},
        {{"--quality", "-1"}, false, -1, -1, "the quality must be 0 to 9"},
        {{"--encoding", "tite"}, false, -1, -1, "not a number for --encoding: tite"},
        {{"--quality"}, false, -1, -1, "missing value for --quality"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"view", "box"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliOptions o;
        std::string error;
        // The trace shows the first and last argument, for example "--quality 10", or "--quality
        // --quality" for the missing value.
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        EXPECT_EQ(parseCliOptions(args, o, error), c.ok) << error;
        // error is compared on success too, so a successful parse must leave it empty.
        EXPECT_EQ(error, c.error);
        if (!c.ok) continue;
        EXPECT_EQ(o.encoding, c.encoding);
        EXPECT_EQ(o.quality, c.quality);
    }
}

}  // namespace
