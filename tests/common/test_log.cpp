// Log file: which levels are written, the shortening of long messages, the line
// format, the breadcrumb, and whole lines under concurrent writers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/CodePage.h"
#include "common/Log.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps each CR LF pair as written; when the file cannot be opened nothing is inserted
// and the result is an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits on CR LF; a trailing piece without CR LF is kept so that torn lines show up.
std::vector<std::string> lines(const std::string& text) {
    // Text "a", CR LF, "b" gives "a" and "b"; text ending in CR LF gives no empty last piece, and
    // empty text gives no pieces at all.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// Local date in the year.month.day form that starts each log line; the 16-byte buffer holds its 10
// characters and the terminator.
std::string today() {
    std::time_t t = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&t, &tmv);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y.%m.%d", &tmv);
    return buf;
}

// Each test writes to its own temp file, named by process id and test name; SetUp deletes any
// leftover so a test can check whether a file was created at all, and level 5 writes every rank
// used here.
class LogTest : public ::testing::Test {
protected:
    fs::path file;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        file = fs::temp_directory_path() /
               ("pelorin_log_" + std::to_string(getpid()) + "_" + info->name() + ".log");
        fs::remove(file);
        logSetFile(file.string());
        logSetLevel(5);
    }
    void TearDown() override {
        logSetLevel(0);
        logSetFile("");
        fs::remove(file);
    }
    // The message part of each written line (after date, time and tag).
    std::vector<std::string> messages(const std::string& tag) {
        // A line without " tag " becomes a visible marker instead of being dropped, so counts stay
        // exact and stray lines show in failure output; with tag Main, "D-T Main hello" gives
        // "hello".
        std::vector<std::string> out;
        for (const std::string& l : lines(readAll(file))) {
            size_t at = l.find(" " + tag + " ");
            out.push_back(at == std::string::npos ? "<bad line: " + l + ">"
                                                  : l.substr(at + tag.size() + 2));
        }
        return out;
    }
};

// Each rank letter is logged with itself as the message, so the written messages joined in order
// spell the ranks that passed: level 3 gives "eiv", levels above 5 act like 5 and negative ones
// like 0.
TEST_F(LogTest, LevelDecidesWhichRanksAreWritten) {
    struct Case {
        int level;
        const char* written;  // letters whose lines reach the file
    };
    const Case cases[] = {{0, ""},     {1, "e"},      {2, "ei"},     {3, "eiv"},
                          {4, "eivd"}, {5, "eivdxE"}, {9, "eivdxE"}, {-1, ""}};
    for (const Case& c : cases) {
        // Each case starts without a file, and at level 0 it must stay absent, which is why
        // messages is read only when the file exists.
        fs::remove(file);
        logSetLevel(c.level);
        for (char letter : std::string("eivdxE")) logLine(letter, "test", std::string(1, letter));
        std::string got;
        if (fs::exists(file))
            for (const std::string& m : messages("test")) got += m;
        EXPECT_EQ(got, c.written) << "level " << c.level;
    }
}

TEST_F(LogTest, LongMessagesKeepTheirHeadAndTail) {
    auto msg = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++) s += char('a' + i % 26);
        return s;
    };
    struct Case {
        size_t length;
        std::string written;
    };
    const std::string m181 = msg(181), m500 = msg(500);
    // Up to 180 characters pass unchanged; longer text keeps the first 72 and last 5 around "...",
    // so 181 and 500 characters both become 80: for 181, substr(176) is characters 176 to 180.
    const Case cases[] = {
        {0, ""},
        {179, msg(179)},
        {180, msg(180)},
        {181, m181.substr(0, 72) + "..." + m181.substr(176)},
        {500, m500.substr(0, 72) + "..." + m500.substr(495)},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        logLine('e', "Viewer", msg(c.length));
        const auto written = messages("Viewer");
        ASSERT_EQ(written.size(), 1u) << c.length;
        EXPECT_EQ(written[0], c.written) << c.length;
        // The formatting helper must shorten the same way; adding 8 skips the space, the
        // six-letter tag and the space after it.
        const std::string formatted = logFormatLine("Viewer", msg(c.length));
        EXPECT_EQ(formatted.substr(formatted.find(" Viewer ") + 8), c.written) << c.length;
        // The breadcrumb keeps the whole text.
        EXPECT_EQ(debugStr(), "Viewer " + msg(c.length));
    }
}

TEST_F(LogTest, LineHasDateTimeMillisTagAndCrLf) {
    // The date is taken before and after writing so a run crossing midnight still matches one of
    // them.
    const std::string before = today();
    logLine('i', "Main", "iohandler recreate");
    const std::string after = today();
    const std::string text = readAll(file);
    std::smatch m;
    // regex_match needs the whole file to be this one line: date, dash, hour 00 to 23, minutes,
    // seconds, three-digit milliseconds, tag, message and CR LF.
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(
            R"((\d{4}\.\d{2}\.\d{2})-([01]\d|2[0-3]):[0-5]\d:[0-5]\d:\d{3} Main iohandler recreate\r\n)")))
        << text;
    EXPECT_TRUE(m[1] == before || m[1] == after) << m[1];
}

TEST_F(LogTest, LinesAreAppendedToExistingContent) {
    { std::ofstream(file, std::ios::binary) << "earlier\r\n"; }
    // The earlier line must stay first; messages turns it into a marker, which is why the logged
    // texts sit at indices 1 and 2.
    logLine('e', "comm", "first");
    logLine('e', "comm", "second");
    const auto l = lines(readAll(file));
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "earlier");
    EXPECT_EQ(messages("comm")[1], "first");
    EXPECT_EQ(messages("comm")[2], "second");
}

TEST_F(LogTest, TextIsWrittenInTheAnsiCodePage) {
    // The expected bytes hold only under code page 1252, where é and € are one byte each.
    ASSERT_EQ(systemCodePage(), 1252);
    logLine('e', "ChatWindow", "caf\xC3\xA9 \xE2\x82\xAC");  // "café €" in UTF-8
    EXPECT_EQ(messages("ChatWindow").at(0), "caf\xE9 \x80");
}

TEST_F(LogTest, NothingIsWrittenWithoutAFileName) {
    logSetFile("");
    logLine('e', "Main", "no file");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(debugStr(), "Main no file");
}

TEST_F(LogTest, BreadcrumbIsSetEvenWhenNothingIsWritten) {
    // The breadcrumb is recorded whatever the level or file, so level 0 and a rank above the level
    // both still update it.
    logSetLevel(0);
    logLine('e', "RfbProto", "level zero");
    EXPECT_EQ(debugStr(), "RfbProto level zero");
    logSetLevel(1);
    logLine('d', "VncCanvas", "ranked out");
    EXPECT_EQ(debugStr(), "VncCanvas ranked out");
    EXPECT_FALSE(fs::exists(file));

    // A file that cannot be opened loses the line quietly.
    logSetFile((file.parent_path() / "no_such_dir_pelorin" / "x.log").string());
    EXPECT_NO_THROW(logLine('e', "UltraDSM", "lost"));
    EXPECT_EQ(debugStr(), "UltraDSM lost");
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
    // Each message is "tN nI " plus 120 copies of the thread's letter, at most 128 characters,
    // below the 180 limit, so no line is shortened.
    constexpr int kThreads = 4, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                logLine('e', "comm_out",
                        "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                            std::string(120, char('A' + t)));
        });
    for (auto& th : threads) th.join();

    const auto written = messages("comm_out");
    ASSERT_EQ(written.size(), size_t(kThreads * kLines));
    // The backreference demands that all 120 letters equal the first; a torn line or one mixed
    // with another thread's fails here.
    const std::regex shape(R"(t(\d) n(\d+) ([A-D])\3{119})");
    std::set<std::string> seen;
    for (const std::string& m : written) {
        std::smatch sm;
        ASSERT_TRUE(std::regex_match(m, sm, shape)) << m;
        EXPECT_EQ(sm[3].str()[0], char('A' + std::stoi(sm[1]))) << m;
        // Each thread and line-number pair must appear exactly once; with the total count this
        // means no line was lost or doubled.
        EXPECT_TRUE(seen.insert(sm[1].str() + "/" + sm[2].str()).second) << "duplicate " << m;
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

}  // namespace
