// The stateless pieces of the file-transfer wire: names, encodings, listing records, times.
#include <gtest/gtest.h>

#include <QLocale>

#include "common/CodePage.h"
#include "ftp/FtpProtocol.h"
#include "ftp/FtpRig.h"

using namespace ftp;

// The guess is judged per case: pure ASCII, well-formed UTF-8, a lone high byte followed by ASCII
// (Latin-1), and a multi-byte sequence cut off at the end, which still counts as UTF-8.
TEST(FtpProtocol, GuessEncoding) {
    struct Case {
        std::string bytes, guess;
    } cases[] = {
        {"plain.txt", "ASCII"},
        {"caf\xC3\xA9", "UTF-8"},
        {"caf\xE9s", "ISO-8859-1"},
        {"caf\xE9", "UTF-8"},  // cut short at the end: accepted by the guess, not by the decoder
        {"\xE2\x82\xAC"
         "5",
         "UTF-8"},
        {"a\xE9z", "ISO-8859-1"},
        {"x\xC3", "UTF-8"},  // a sequence cut short at the end is accepted
        {"ok\0\xE9", "ASCII"},
    };
    // Each case string is built from a C literal, so "ok\0\xE9" stops at its zero byte and only
    // "ok" is guessed.
    for (auto& c : cases) EXPECT_EQ(guessEncoding(c.bytes), c.guess) << c.bytes;
    // With the zero and the high byte both kept (length 4), the guess is still ASCII, so bytes
    // after a zero byte do not change it.
    std::string withZero("ok\0\xE9", 4);
    EXPECT_EQ(guessEncoding(withZero), "ASCII");
}

TEST(FtpProtocol, RemoteNamesAreDecodedByTheirLook) {
    // Fixes the system code page so that decoding and encoding do not depend on the machine
    // running the test.
    setSystemCodePage(1252);
    EXPECT_EQ(decodeRemoteName("caf\xC3\xA9", false), "caf\xC3\xA9");
    // The flag does not force UTF-8 on decode: a byte that cannot start valid UTF-8 here is still
    // read as Latin-1.
    EXPECT_EQ(decodeRemoteName("caf\xE9", true), "caf\xC3\xA9");  // Latin-1 on a Unix desktop
    EXPECT_EQ(decodeRemoteName("caf\xE9s", false), "caf\xC3\xA9s");
    EXPECT_EQ(encodeRemoteName("caf\xC3\xA9", true), "caf\xC3\xA9");
    // With the flag off, the two-byte UTF-8 é is encoded as the single byte 0xE9; with it on (38)
    // the name stays as it is.
    EXPECT_EQ(encodeRemoteName("caf\xC3\xA9", false), "caf\xE9");
    EXPECT_EQ(encodeRemoteName("plain", false), "plain");
}

// Refused: empty names, "." and "..", any path separator, a drive prefix, and control bytes. A
// colon after the first two characters and runs of three or more dots are accepted.
TEST(FtpProtocol, SafeNames) {
    for (std::string bad :
         std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "C:x", "c:", "tab\there",
                                  std::string("nl\nx"), std::string("del\x7f")})
        EXPECT_FALSE(isSafeRemoteName(bad)) << bad;
    for (std::string good :
         std::vector<std::string>{"a", "...", "a..b", "caf\xC3\xA9", "ab:c", "name with blanks"})
        EXPECT_TRUE(isSafeRemoteName(good)) << good;
}

TEST(FtpProtocol, FindDataRecord) {
    // 2021-01-01 00:00:00 UTC as a FILETIME.
    uint64_t ft = (1609459200ull + 11644473600ull) * 10000000ull;
    // A size of 2^32+10 puts 1 in the high word and 10 in the low one, so the parse must join both
    // words to get 4294967306.
    std::string r = FindData(0x20, "big.iso", (1ull << 32) + 10, ft);
    FtpEntry e;
    ASSERT_TRUE(parseFindData(reinterpret_cast<const uint8_t*>(r.data()), r.size(), false, e));
    EXPECT_FALSE(e.folder);
    EXPECT_EQ(e.size, 4294967306LL);
    EXPECT_EQ(e.raw, "big.iso");
    ASSERT_TRUE(e.time);
    EXPECT_EQ(*e.time, 1609459200);

    // A time whose high word is zero is taken as plain Unix seconds instead of ticks.
    r = FindData(0x10, "dir", 0, 1700000000);  // high word 0: seconds since 1970
    ASSERT_TRUE(parseFindData(reinterpret_cast<const uint8_t*>(r.data()), r.size(), false, e));
    EXPECT_TRUE(e.folder);
    EXPECT_EQ(*e.time, 1700000000);

    r = FindData(0x20, "none");
    ASSERT_TRUE(parseFindData(reinterpret_cast<const uint8_t*>(r.data()), r.size(), false, e));
    EXPECT_FALSE(e.time);
    // A name without its zero byte ends at the record's end; a short record is refused.
    std::string cut = r.substr(0, 44) + "abc";
    ASSERT_TRUE(parseFindData(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), false, e));
    EXPECT_EQ(e.raw, "abc");
    // 43 bytes cannot hold the fixed part, so the record is refused.
    EXPECT_FALSE(parseFindData(reinterpret_cast<const uint8_t*>(r.data()), 43, false, e));
}

TEST(FtpProtocol, WireTimes) {
    // Month comes first and the time is UTC: 1609459200 (Jan 1) + 86400 + 3×3600 + 4×60 =
    // 1609556640.
    EXPECT_EQ(parseWireTime("01/02/2021 03:04"), std::optional<int64_t>(1609556640));
    EXPECT_EQ(formatWireTime(1609556640), "01/02/2021 03:04");
    for (const char* bad : {"", "garbage", "13/01/2021 00:00", "01/32/2021 00:00",
                            "01/02/2021 24:00", "01/02/2021 03:04x", "1/2/21"})
        EXPECT_FALSE(parseWireTime(bad)) << bad;
}

TEST(FtpProtocol, ShortenFileName) {
    EXPECT_EQ(shortenFileName("short", 80), "short");
    std::string longName(100, 'a');
    longName[0] = 'S';
    longName.back() = 'E';
    std::string s = shortenFileName(longName, 80);
    // 100 characters over a limit of 80 keep 37 at each end around the 5-character " ... ", which
    // gives 79.
    EXPECT_EQ(s.size(), 37u + 5u + 37u);
    EXPECT_EQ(s.front(), 'S');
    EXPECT_EQ(s.back(), 'E');
    EXPECT_NE(s.find(" ... "), std::string::npos);
}

// Sizes and speeds read as the user's locale writes numbers: the report's "1,429 KB" for 1,463
// bytes was a German decimal comma that English readers took for thousands.
TEST(FtpProtocol, SizesInTheLocalesFormat) {
    struct Case {
        uint64_t bytes;
        int decimals;
        const char* locale;
        const char* text;
    } cases[] = {
        {512, 3, "en_US", "512 Bytes"},         {1024, 3, "en_US", "1 KB"},
        {1536, 3, "en_US", "1.5 KB"},           {1536, 3, "de_DE", "1,5 KB"},
        {1463, 3, "en_US", "1.429 KB"},         {1463, 3, "de_DE", "1,429 KB"},
        {1073217536, 1, "en_US", "1,023.5 MB"}, {1073217536, 1, "de_DE", "1.023,5 MB"},
        {99254763, 1, "en_US", "94.7 MB"},      {0, 3, "en_US", "0 Bytes"},
    };
    // Sizes use 1024-based units with trailing zeros dropped. For example, 1463/1024 = 1.4287
    // gives "1.429 KB", and 1073217536/2^20 = 1023.5 gives "1,023.5 MB".
    for (const Case& c : cases)
        EXPECT_EQ(formatSize(c.bytes, c.decimals, c.locale), c.text) << c.bytes << " " << c.locale;
}

TEST(FtpProtocol, ProgressLine) {
    // progressLine formats with the default QLocale, so it is pinned here and restored at the end.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        int64_t done, total, elapsedMs;
        const char* text;
    } cases[] = {
        {0, 300 << 20, 0, "0%  0 Bytes of 300 MB  -- B/s"},
        {100 << 20, 300 << 20, 2000, "33%  100 MB of 300 MB  50 MB/s  0:04 left"},
        {1 << 20, int64_t(4) << 30, 1000, "0%  1 MB of 4 GB  1 MB/s  1:08:15 left"},
        {5, 5, 10, "100%  5 Bytes of 5 Bytes  500 Bytes/s  0:00 left"},
    };
    // The speed is done/elapsed, and the time left is the remaining bytes over that speed. For
    // example, 200 MB at 50 MB/s gives 0:04, and 4095 MB at 1 MB/s gives 1:08:15. With zero
    // elapsed there is no speed and no estimate.
    for (const Case& c : cases) EXPECT_EQ(progressLine(c.done, c.total, c.elapsedMs), c.text);
    QLocale::setDefault(QLocale::system());
}

TEST(FtpProtocol, MessageLayout) {
    // The layout is: type 7, content type, a 16-bit parameter low byte first, then a 32-bit size
    // and a 32-bit data length, both high byte first. That makes a 12-byte header followed by the
    // 12 data bytes.
    Bytes b = buildMessage(kCommand, kCFileRename, 0x01020304, std::string("a.txt*b.txt\0", 12));
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(b[1], 10);
    EXPECT_EQ(b[2], 5);  // parameter low byte first
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(b[7], 4);
    EXPECT_EQ(b[11], 12);
    EXPECT_EQ(std::string(b.begin() + 12, b.end()), std::string("a.txt*b.txt\0", 12));
}
