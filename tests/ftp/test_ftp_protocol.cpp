// The stateless pieces of the file-transfer wire: names, encodings, listing records, times.
#include <gtest/gtest.h>

#include "common/CodePage.h"
#include "ftp/FtpProtocol.h"
#include "ftp/FtpRig.h"

using namespace ftp;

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
    for (auto& c : cases) EXPECT_EQ(guessEncoding(c.bytes), c.guess) << c.bytes;
    std::string withZero("ok\0\xE9", 4);
    EXPECT_EQ(guessEncoding(withZero), "ASCII");
}

TEST(FtpProtocol, RemoteNamesAreDecodedByTheirLook) {
    setSystemCodePage(1252);
    EXPECT_EQ(decodeRemoteName("caf\xC3\xA9", false), "caf\xC3\xA9");
    EXPECT_EQ(decodeRemoteName("caf\xE9", true), "caf\xC3\xA9");  // Latin-1 on a Unix desktop
    EXPECT_EQ(decodeRemoteName("caf\xE9s", false), "caf\xC3\xA9s");
    EXPECT_EQ(encodeRemoteName("caf\xC3\xA9", true), "caf\xC3\xA9");
    EXPECT_EQ(encodeRemoteName("caf\xC3\xA9", false), "caf\xE9");
    EXPECT_EQ(encodeRemoteName("plain", false), "plain");
}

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
    std::string r = FindData(0x20, "big.iso", (1ull << 32) + 10, ft);
    FtpEntry e;
    ASSERT_TRUE(parseFindData(reinterpret_cast<const uint8_t*>(r.data()), r.size(), false, e));
    EXPECT_FALSE(e.folder);
    EXPECT_EQ(e.size, 4294967306LL);
    EXPECT_EQ(e.raw, "big.iso");
    ASSERT_TRUE(e.time);
    EXPECT_EQ(*e.time, 1609459200);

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
    EXPECT_FALSE(parseFindData(reinterpret_cast<const uint8_t*>(r.data()), 43, false, e));
}

TEST(FtpProtocol, WireTimes) {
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
    EXPECT_EQ(s.size(), 37u + 5u + 37u);
    EXPECT_EQ(s.front(), 'S');
    EXPECT_EQ(s.back(), 'E');
    EXPECT_NE(s.find(" ... "), std::string::npos);
}

TEST(FtpProtocol, MessageLayout) {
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
