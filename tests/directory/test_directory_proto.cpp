// The directory line protocol against answers computed by tests/directory/cipher_vectors.py,
// which shares no code with ours.
#include <gtest/gtest.h>

#include <set>

#include "directory/proto/DirectoryProto.h"

using namespace dirproto;

namespace {

// One row of the reference table: key, plain text and the line the independent script produced for
// them; both directions are checked, so a change to either encipher or decipher breaks the row.
struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// Rows cover an empty key and text, a request full of separators, a long key, a stamped message
// and multibyte UTF-8 text; the cipher strings are opaque script outputs and must be regenerated
// with the script, not edited by hand.
const Vector kVectors[] = {
    {"", "", ",13,31"},
    {"", "abc", ",24,22,31,98,91,97"},
    {"", "SESSION_KEY;QUJD",
     ",12,18,17,28,126,137,114,113,26,118,125,138,120,132,134,134,111,114,130,111"},
    {"Zq81mXk2Lw0PpA9sTt5yHc3vNb7eRj4G", "PELORIN_USER_CONNECT_REQ;2.2;L0612;office-pc",
     ",77,19,127,94,62,75,101,52,92,13,73,22,105,14,78,118,124,15,49,116,98,36,91,128,50,129,60,34,"
     "56,"
     "129,60,37,72,129,13,58,13,128,47,36,120,48,28,74,137,127,63,21"},
    {"Zq81mXk2Lw0PpA9sTt5yHc3vNb7eRj4G", "2026.12.17 10:00:00\u00a4PELORIN_ID_DEL;123456789",
     ",108,82,19,119,94,116,19,75,133,18,106,118,106,11,14,72,42,14,118,57,38,69,132,54,39,68,138,"
     "49,35,"
     "232,16,79,121,78,20,134,75,108,27,75,136,39,100,116,78,18,21,76,115"},
    {"k", "a#b#c", ",93,99,83,19,83,20,83,21"},
    {"k", "Árvíztűrő tükörfúrógép ŐŰ",
     ",99,103,99,100,83,187,201,86,38,141,23,163,36,156,24,36,168,11,162,42,86,169,36,155,42,28,"
     "145,40,"
     "36,181"},
};

}  // namespace

TEST(DirectoryCipher, MatchesTheIndependentReferenceBothWays) {
    for (const auto& v : kVectors) {
        // Failures are labelled with the plain text, so the failing row can be found in the table.
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(encipher(v.key, v.plain), v.cipher);
        EXPECT_EQ(decipher(v.key, v.cipher), v.plain);
    }
}

// Each byte counts as its value less 65: "abc" gives (97-65)+(98-65)+(99-65) = 32+33+34 = 99, the
// single byte 0x01 gives -64, and empty text gives 0.
TEST(DirectoryCipher, ChecksumSumsBytesLessTheAddend) {
    EXPECT_EQ(textChecksum("abc"), 99);
    EXPECT_EQ(textChecksum(""), 0);
    EXPECT_EQ(textChecksum("\x01"), 1 - 65);
    // 20 MiB of 0xFF would pass 2^31: the sum wraps as 32 bits instead of overflowing.
    const std::string big(20u << 20, '\xFF');
    // Each 0xFF byte adds 255-65 = 190; the expected value forms the product in unsigned 32-bit
    // arithmetic and casts it back, which is exactly the wrap the checksum must show.
    EXPECT_EQ(textChecksum(big), static_cast<int32_t>(static_cast<uint32_t>(190u) * (20u << 20)));
}

// Every malformed or foreign line must decipher to the empty string, so callers can treat empty as
// a rejection.
TEST(DirectoryCipher, RejectsWhatIsNotACipherTextOfThisKey) {
    const std::string sessionKey = "Zq81mXk2Lw0PpA9sTt5yHc3vNb7eRj4G";
    // Enciphered under the default key so it can be offered to the session key as a foreign line.
    const std::string withDefault = encipher("", "PELORIN_USER_REPEATER_REQ;123456789");
    const struct {
        const char* what;
        std::string key, line;
    } cases[] = {
        {"empty line", "", ""},
        {"no leading comma", "", "24,22,31,98,91,97"},
        {"default-key line read under a session key", sessionKey, withDefault},
        {"damaged byte", "", ",24,22,31,98,91,96"},
        {"missing byte", "", ",24,22,31,98,91"},
        {"continuation mark left in", "", "*,24,22,31,98,91,97"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decipher(c.key, c.line), "");
    }
    // Under its own key the same line still reads, so the earlier rejection came from the key
    // mismatch and not from the line itself.
    EXPECT_EQ(decipher("", withDefault), "PELORIN_USER_REPEATER_REQ;123456789");
}

TEST(DirectoryCipher, UndefinedCodePageBytesDoNotBreakTheCheck) {
    // encipher_bytes("", b"ID\x81OK") of the reference script: 0x81 has no character in the code
    // page.
    const std::string plain = decipher("", ",22,25,34,132,131,192,129,137");
    // The 0x81 byte comes back as the UTF-8 replacement character EF BF BD between the readable
    // letters, and the line is still accepted rather than rejected as empty.
    EXPECT_EQ(plain, "ID\xEF\xBF\xBDOK");
}

TEST(DirectoryCipher, LongDigitRunsAreTakenModulo256) {
    // 1024 + 24 = 1048 -> 24, and a run of 40 digits cannot overflow the parser.
    EXPECT_EQ(decipher("", ",1048,22,31,98,91,97"), "abc");
    // Forty digit characters whose value is still 24.
    EXPECT_EQ(decipher("", ",0000000000000000000000000000000000000024,22,31,98,91,97"), "abc");
}

TEST(DirectoryFields, SplitField) {
    const struct {
        const char* text;
        int n;
        const char* field;
    } cases[] = {
        {"  PELORIN_USER_CONNECT_REQ;OK;123456789  ", 3, "123456789"},
        {"  PELORIN_USER_CONNECT_REQ;OK;123456789  ", 4, ""},
        {"  PELORIN_USER_CONNECT_REQ;OK;123456789  ", 1, "PELORIN_USER_CONNECT_REQ"},
        {";a;b", 1, "a"},
        {";;b", 1, ""},
        {";;b", 2, "b"},
        {"a; inner ;c", 2, " inner "},
        {"a;b;", 3, ""},
        {"x", 0, "x"},
        {"  ", 1, "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " #" + std::to_string(c.n));
        // Spaces inside a field are kept, a field past the last separator or past the end yields
        // empty text, and text without separators comes back whole as field 0.
        EXPECT_EQ(splitField(c.text, ';', c.n), c.field);
    }
}

TEST(DirectoryFields, CleanFieldKeepsSeparatorsAndControlsOut) {
    // Semicolon, CR, LF and DEL each become one space, so the 12-byte input stays 12 bytes and a
    // cleaned value cannot add fields or lines to a message.
    EXPECT_EQ(cleanField("office;pc\r\n\x7f"), "office pc   ");
    // Multibyte UTF-8 letters pass through untouched.
    EXPECT_EQ(cleanField("Árvíz"), "Árvíz");
}

TEST(DirectoryFields, TimeStampPrefixIsStrippedByTheService) {
    const std::string stamped = timeStampPrefix() + "PELORIN_ID_DEL;123456789";
    // 19 characters of date and time, the two UTF-8 bytes of U+00A4, then the 24-byte delete
    // message.
    EXPECT_EQ(stamped.size(), 19u + 2u + 24u);
    EXPECT_EQ(stripTimeStamp(stamped), "PELORIN_ID_DEL;123456789");
    // Text without a stamp comes back unchanged.
    EXPECT_EQ(stripTimeStamp("PELORIN_ID_DEL;1"), "PELORIN_ID_DEL;1");
    // The stamp survives the cipher as the single code-page byte 0xA4.
    EXPECT_EQ(decipher("k", encipher("k", stamped)), stamped);
}

TEST(DirectoryVersions, VersionAtLeast) {
    const struct {
        const char *version, *minimum;
        bool ok;
    } cases[] = {
        {"2.2", "1.14", true},
        {"1.9", "1.14", false},
        {"1.14.2", "1.14", false},
        {"", "1.14", false},
        {"1.14", "1.14", true},
        {"1. 14", "1.14", true},
        {"3", "2.2", false},
        {"-1.5", "-2.0", true},
        {"x.5", "0.4", true},
        {"99999999999.1", "1.0", false},  // a major beyond 32 bits counts as 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " vs " + c.minimum);
        // Minor parts compare as integers, not as decimals: 1.9 is below 1.14 because 9 < 14; a
        // three-part or one-part version fails against a two-part minimum even when it is
        // numerically higher.
        EXPECT_EQ(versionAtLeast(c.version, c.minimum), c.ok);
    }
}

TEST(DirectoryKeys, RandomKeyUsesLettersAndDigitsOnly) {
    std::set<std::string> seen;
    std::set<char> chars;
    for (int i = 0; i < 200; ++i) {
        // 200 keys of 32 characters give 6400 draws over the 26+26+10 = 62 letters and digits.
        const std::string k = randomKey(32);
        ASSERT_EQ(k.size(), 32u);
        for (char c : k) {
            ASSERT_TRUE(isalnum(static_cast<unsigned char>(c))) << k;
            chars.insert(c);
        }
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(chars.size(), 62u);  // 6400 draws reach every one of the 62 characters
}

// The pieces case shows the joining rule: a line ending in '*' and the next one starting with '*'
// lose both marks and are concatenated, ",1," + "2,3" + ",4"; a piece ending in '*' followed by an
// unmarked line is dropped.
TEST(DirectoryLines, AssemblerFramesLinesAndJoinsMarkedPieces) {
    const struct {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {"LF and CRLF", {",1,2\n,3\r\n"}, {",1,2", ",3"}},
        {"split across reads", {",1", ",2\r", "\n,3", "\n"}, {",1,2", ",3"}},
        {"empty lines dropped", {"\n\r\n,5\n"}, {",5"}},
        {"no LF yet", {",1,2"}, {}},
        {"pieces joined", {",1,*\n*2,3*\n*,4\n"}, {",1,2,3,4"}},
        {"unfinished pieces abandoned", {",1*\n,9\n"}, {",9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh assembler for each case, so buffered text from one case cannot reach the next.
        LineAssembler a;
        std::vector<std::string> out;
        // Chunks are fed in order into one output vector, as successive reads would arrive.
        for (const auto& ch : c.chunks) a.feed(ch.data(), ch.size(), out);
        EXPECT_EQ(out, c.lines);
        EXPECT_FALSE(a.overflow());
    }
}

TEST(DirectoryLines, OverlongLineIsAnError) {
    // At most 16 bytes per line.
    LineAssembler a(16);
    std::vector<std::string> out;
    const std::string ok(16, '1');
    // Sixteen digits followed by CRLF sit exactly at the limit and are delivered.
    a.feed((ok + "\r\n").data(), ok.size() + 2, out);
    EXPECT_EQ(out.size(), 1u);
    const std::string bad(18, '1');  // 17 could still be 16 and a CR
    a.feed(bad.data(), bad.size(), out);
    // Eighteen digits without a terminator exceed 16 plus a possible CR, so overflow is flagged
    // and the buffer dropped.
    EXPECT_TRUE(a.overflow());
    EXPECT_EQ(a.buffered(), 0u);
    a.feed("\n,1\n", 4, out);
    // After an overflow nothing more is delivered, not even a well-formed line.
    EXPECT_EQ(out.size(), 1u);  // nothing after an overflow

    LineAssembler pieces(16);
    std::vector<std::string> out2;
    // Two ten-digit pieces each fit alone, but joined they make 20 bytes.
    const std::string piece = std::string(10, '2') + "*\n*" + std::string(10, '3') + "\n";
    pieces.feed(piece.data(), piece.size(), out2);
    EXPECT_TRUE(pieces.overflow());  // the joined message is held to the same limit
}
