// Code page conversions: Windows-1252 and -1250 round trips, UTF-8 validation,
// replacement of what cannot be converted, and the remote-text fallback.
#include <gtest/gtest.h>

#include "common/CodePage.h"

namespace {

// A UTF-8 sequence and its single byte in a given code page.
struct Letter {
    const char* utf8;
    const char* byte;
};

// The system code page is process-wide; every test leaves it at the default.
class CodePageTest : public ::testing::Test {
protected:
    // 1252 is the default each test restores.
    void TearDown() override { setSystemCodePage(1252); }
};

// Each letter is checked in both directions. The sentence shows mixed text, where the en dash
// becomes byte 0x96.
TEST_F(CodePageTest, Cp1252LettersRoundTrip) {
    const Letter letters[] = {
        {"\xC3\xA9", "\xE9"},      // é
        {"\xC3\x9F", "\xDF"},      // ß
        {"\xC3\xBF", "\xFF"},      // ÿ
        {"\xC2\xA0", "\xA0"},      // no-break space
        {"\xE2\x82\xAC", "\x80"},  // €
        {"\xC5\xA0", "\x8A"},      // Š
        {"\xC5\xB8", "\x9F"},      // Ÿ
        {"\xE2\x80\x94", "\x97"},  // em dash
        {"\xE2\x84\xA2", "\x99"},  // ™
    };
    for (const Letter& l : letters) {
        EXPECT_EQ(encodeCodePage(l.utf8, 1252), l.byte) << l.utf8;
        EXPECT_EQ(decodeCodePage(l.byte, 1252), l.utf8) << l.utf8;
    }
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e, \xE2\x82\xAC"
        "5 \xE2\x80\x93 Caf\xC3\xA9";
    EXPECT_EQ(encodeCodePage(text, 1252),
              "Gr\xFC\xDF"
              "e, \x80"
              "5 \x96 Caf\xE9");
    EXPECT_EQ(decodeCodePage(encodeCodePage(text, 1252), 1252), text);
}

TEST_F(CodePageTest, Cp1250LettersRoundTrip) {
    const Letter letters[] = {
        {"\xC5\x91", "\xF5"},      // ő
        {"\xC5\x90", "\xD5"},      // Ő
        {"\xC5\xB1", "\xFB"},      // ű
        {"\xC5\xB0", "\xDB"},      // Ű
        {"\xC5\x82", "\xB3"},      // ł
        {"\xC5\xBB", "\xAF"},      // Ż
        {"\xC4\x8D", "\xE8"},      // č
        {"\xC3\xA1", "\xE1"},      // á
        {"\xE2\x82\xAC", "\x80"},  // €
    };
    for (const Letter& l : letters) {
        EXPECT_EQ(encodeCodePage(l.utf8, 1250), l.byte) << l.utf8;
        EXPECT_EQ(decodeCodePage(l.byte, 1250), l.utf8) << l.utf8;
    }
    // The same byte means different letters in the two code pages.
    EXPECT_EQ(decodeCodePage("\xF5", 1252), "\xC3\xB5");  // õ
}

// When encoding, each character with no byte becomes one '?', and a broken sequence becomes one
// '?' before reading resumes. When decoding, bytes undefined in the code page become U+FFFD (EF BF
// BD). An embedded NUL passes through, and empty input stays empty.
TEST_F(CodePageTest, WhatCannotBeConvertedIsReplaced) {
    struct Case {
        std::string in;
        int cp;
        std::string out;
    };
    const Case encode[] = {
        {"\xC5\x91", 1252, "?"},  // ő is not in 1252
        {"a\xE6\x97\xA5\xE6\x9C\xAC"
         "b",
         1252, "a??b"},                     // one '?' per character
        {"\xF0\x9F\x98\x80!", 1250, "?!"},  // four-byte character
        {"x\xC3\xB5y", 1250, "x?y"},        // õ is not in 1250
        // Broken UTF-8 costs only itself, never the text behind it.
        {"a\x80z", 1252, "a?z"},
        {"a\xC3"
         "b",
         1252, "a?b"},
        {"a\xE2\x82", 1252, "a?"},
        {"a\xC0\x80z", 1252, "a?z"},
    };
    for (const Case& c : encode) EXPECT_EQ(encodeCodePage(c.in, c.cp), c.out) << c.in;

    const Case decode[] = {
        {"A\x81"
         "B",
         1252,
         "A\xEF\xBF\xBD"
         "B"},  // 0x81 is undefined in 1252
        {"\x8D\x8F\x90\x9D", 1252, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x83"
         "x",
         1250,
         "\xEF\xBF\xBD"
         "x"},  // undefined in 1250
    };
    for (const Case& c : decode) EXPECT_EQ(decodeCodePage(c.in, c.cp), c.out) << c.in;

    EXPECT_EQ(encodeCodePage(std::string("a\0b", 3), 1252), std::string("a\0b", 3));
    EXPECT_EQ(decodeCodePage("", 1252), "");
}

// Validity is strict: overlong forms, surrogates, values above U+10FFFF, truncated sequences and
// stray continuation bytes are all rejected.
TEST_F(CodePageTest, Utf8ValidityTable) {
    struct Case {
        std::string bytes;
        bool valid;
        const char* what;
    };
    const Case cases[] = {
        {"", true, "empty"},
        {"plain ASCII", true, "ASCII"},
        {"\xC3\xA9", true, "two bytes"},
        {"\xE2\x82\xAC", true, "three bytes"},
        {"\xF0\x9F\x98\x80", true, "four bytes"},
        {"\xC2\x80", true, "lowest two-byte"},
        {"\xE0\xA0\x80", true, "lowest three-byte"},
        {"\xF0\x90\x80\x80", true, "lowest four-byte"},
        {"\xED\x9F\xBF", true, "U+D7FF below the surrogates"},
        {"\xEE\x80\x80", true, "U+E000 above the surrogates"},
        {"\xEF\xBF\xBF", true, "U+FFFF"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\xC0\x80", false, "overlong NUL"},
        {"\xC0\xAF", false, "overlong slash"},
        {"\xC1\xBF", false, "overlong two-byte"},
        {"\xE0\x80\xAF", false, "overlong three-byte"},
        {"\xE0\x9F\xBF", false, "overlong U+07FF"},
        {"\xF0\x80\x80\xAF", false, "overlong four-byte"},
        {"\xF0\x8F\xBF\xBF", false, "overlong U+FFFF"},
        {"\xED\xA0\x80", false, "high surrogate"},
        {"\xED\xBF\xBF", false, "low surrogate"},
        {"\xED\xA0\xBD\xED\xB8\x80", false, "surrogate pair (CESU-8)"},
        {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xF5\x80\x80\x80", false, "lead byte F5"},
        {"\xF8\x88\x80\x80\x80", false, "five-byte form"},
        {"\xFE", false, "byte FE"},
        {"\xFF", false, "byte FF"},
        {"\xC3", false, "truncated two-byte"},
        {"\xE2\x82", false, "truncated three-byte"},
        {"\xF0\x9F\x98", false, "truncated four-byte"},
        {"ok\xC3", false, "truncated at the end"},
        {"\xE2\x82"
         "A",
         false, "truncated before ASCII"},
        {"\x80", false, "lone continuation"},
        {"a\xBF"
         "b",
         false, "continuation between ASCII"},
        {"\xC3\xC3\xA9", false, "lead byte where a continuation belongs"},
        {"caf\xE9", false, "Latin-1 text"},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.what;
}

// With the flag true, text stays as it is when it is valid UTF-8 and is decoded from the code page
// otherwise. With the flag false it is always decoded from the code page: C3 becomes Ã (C3 83) and
// A9 becomes © (C2 A9).
TEST_F(CodePageTest, RemoteTextFallsBackToTheSystemCodePage) {
    const std::string utf8Cafe = "caf\xC3\xA9";
    EXPECT_EQ(decodeRemoteText(utf8Cafe, true), utf8Cafe);
    EXPECT_EQ(decodeRemoteText("caf\xE9", true), utf8Cafe);  // not UTF-8: code page
    EXPECT_EQ(decodeRemoteText("caf\xE9", false), utf8Cafe);
    // Not a Unix desktop: even valid UTF-8 bytes are read in the code page.
    EXPECT_EQ(decodeRemoteText(utf8Cafe, false), "caf\xC3\x83\xC2\xA9");

    // Under 1250, byte F5 is ő and FC is ü. Encoding with the flag true leaves the UTF-8 as it is.
    setSystemCodePage(1250);
    EXPECT_EQ(systemCodePage(), 1250);
    EXPECT_EQ(decodeRemoteText("\xF5r\xFC"
                               "lt",
                               true),
              "\xC5\x91r\xC3\xBClt");
    EXPECT_EQ(decodeRemoteText("\xC5\x91", true), "\xC5\x91");
    EXPECT_EQ(encodeRemoteText("\xC5\x91r\xC3\xBClt", false),
              "\xF5r\xFC"
              "lt");
    EXPECT_EQ(encodeRemoteText("\xC5\x91", true), "\xC5\x91");
}

// Invalid input gives U+FFFD per byte in most cases: the overlong pair gives two, the surrogate
// three, the value above U+10FFFF four. A lone C3 gives a single U+FFFD, and the output always
// converts back to valid UTF-8.
TEST_F(CodePageTest, CodePointConversions) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u32string points = U"a\u00E9\u20AC\U0001F600";
    EXPECT_EQ(utf8ToUcs4(text), points);
    EXPECT_EQ(ucs4ToUtf8(points), text);
    EXPECT_EQ(utf8ToUcs4(""), U"");

    struct Case {
        std::string in;
        std::u32string out;
    };
    const Case invalid[] = {
        {"a\x80z", U"a\uFFFDz"},
        {"\xC3", U"\uFFFD"},
        {"\xE2\x82z", U"\uFFFD\uFFFDz"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},            // overlong "/" must not become "/"
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : invalid) {
        const std::u32string got = utf8ToUcs4(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_TRUE(isValidUtf8(ucs4ToUtf8(got))) << c.in;
    }
}

}  // namespace
