// Keysym <-> Unicode table: lookups both ways, block contents, and the list operations.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "rfb/KeysymUnicode.h"
#include "rfb/RfbError.h"

namespace {

class KeysymUcsTest : public ::testing::Test {
protected:
    KeysymUnicode table{1000};
};

struct Mapping {
    int32_t in;
    int32_t out;
};

TEST_F(KeysymUcsTest, Ucs2KeysymMapsCharacters) {
    const Mapping cases[] = {
        {0x0104, 0x01A1},    // A with ogonek, Latin-2
        {0x0061, 0x0061},    // printable ASCII unchanged
        {0x00E9, 0x00E9},    // Latin-1 unchanged
        {0x20AC, 0x13A4},    // euro has two keysyms: the lower wins
        {0x2500, 0x08A3},    // box drawing horizontal: Technical before Special
        {0x222A, 0x08DD},    // union: Technical before APL
        {0x0452, 0x06A1},    // Cyrillic dje
        {0x3131, 0x0EA1},    // Hangul kiyeok
        {0x1F600, 0x1F600},  // not in the table: returned as is
        {0x0007, 0x0007},    // control character, not in the table
    };
    for (const Mapping& c : cases)
        EXPECT_EQ(table.ucsToKeysym(c.in), c.out) << std::hex << "U+" << c.in;
}

// What an X server is sent for a character: X11's own keysym for it.
TEST_F(KeysymUcsTest, Ucs2KeysymX11GivesTheKeysymsOfX11) {
    const Mapping cases[] = {
        {0x20AC, 0x20AC},      // euro: EuroSign, not the old Latin-9 0x13A4
        {0x20A9, 0x10020A9},   // won: WonSign; Korean_Won is a deprecated alias
        {0x20B9, 0x10020B9},   // rupee sign, newer than every legacy keysym
        {0x20A3, 0x10020A3},   // French franc: FFrancSign
        {0x0104, 0x01A1},      // A with ogonek keeps its Latin-2 keysym
        {0x0151, 0x01F5},      // o double acute
        {0x0452, 0x06A1},      // Cyrillic dje
        {0x0491, 0x06AD},      // Ukrainian ghe with upturn, left out of the table
        {0x0490, 0x06BD},      // and its capital
        {0x2030, 0x0AD5},      // per mille, left out of the table
        {0x2025, 0x0AAF},      // two dot leader (doubbaselinedot), likewise
        {0x2423, 0x1002423},   // open box: X11's signifblank for it is deprecated
        {0x0531, 0x1000531},   // Armenian AYB
        {0x10D0, 0x10010D0},   // Georgian AN
        {0x1F600, 0x101F600},  // beyond the basic plane
        {0x0061, 0x0061},      // ASCII unchanged
        {0x00E9, 0x00E9},      // Latin-1 unchanged
        {0xFF0D, 0xFF0D},      // Return: a function-key keysym passes
        {0xFFFF, 0xFFFF},      // Delete
        {0xFE03, 0xFE03},      // ISO_Level3_Shift
    };
    for (const Mapping& c : cases)
        EXPECT_EQ(table.ucsToKeysymX11(c.in), c.out) << std::hex << "U+" << c.in;
    // Every character that has a keysym comes back as itself.
    for (int i = 0; i < table.size(); i++) {
        const int32_t ucs = table.getUcs(i);
        EXPECT_EQ(table.keysymToUcs(table.ucsToKeysymX11(ucs)), ucs) << std::hex << "U+" << ucs;
    }
}

TEST_F(KeysymUcsTest, Keysym2UcsMapsKeysyms) {
    const Mapping cases[] = {
        {0x01A1, 0x0104},         {0x0041, 0x0041},       {0x00FF, 0x00FF},
        {0x13A4, 0x20AC},         {0x20AC, 0x20AC},       {0x0EFF, 0x20A9},
        {0x0BA3, 0x003C},         {0x08A1, 0x23B7},       {0x01000000, 0x000000},
        {0x01000104, 0x000104},   {0x0101F600, 0x01F600}, {0x01FFFFFF, 0xFFFFFF},
        {0x02000041, 0x02000041},  // just past the direct Unicode range
        {0x00FFFFFF, 0x00FFFFFF},  // just below it, and not in the table
        {0xFF0D, 0xFF0D},          // Return: a function key, not in the table
    };
    for (const Mapping& c : cases)
        EXPECT_EQ(table.keysymToUcs(c.in), c.out) << std::hex << "keysym 0x" << c.in;
}

TEST_F(KeysymUcsTest, BlocksHoldTheirPairs) {
    struct Block {
        const char* name;
        int32_t first, last;
        int pairs;
        int32_t exampleKeysym, exampleUcs;
    };
    const Block blocks[] = {
        {"Latin-2", 0x1A1, 0x1FF, 57, 0x1A1, 0x0104},
        {"Latin-3", 0x2A1, 0x2FE, 22, 0x2A1, 0x0126},
        {"Latin-4", 0x3A2, 0x3FE, 35, 0x3A2, 0x0138},
        {"Katakana", 0x47E, 0x4DF, 64, 0x47E, 0x203E},
        {"Arabic", 0x5AC, 0x5F2, 48, 0x5AC, 0x060C},
        {"Cyrillic", 0x6A1, 0x6FF, 93, 0x6A1, 0x0452},
        {"Greek", 0x7A1, 0x7F9, 71, 0x7A1, 0x0386},
        {"Technical", 0x8A1, 0x8FE, 42, 0x8A1, 0x23B7},
        {"Special", 0x9E0, 0x9F8, 23, 0x9E0, 0x25C6},
        {"Publishing", 0xAA1, 0xAFE, 77, 0xAA1, 0x2003},
        {"APL", 0xBA3, 0xBFC, 19, 0xBA3, 0x003C},
        {"Hebrew", 0xCDF, 0xCFA, 28, 0xCDF, 0x2017},
        {"Thai", 0xDA1, 0xDF9, 83, 0xDA1, 0x0E01},
        {"Korean", 0xEA1, 0xEFF, 91, 0xEFF, 0x20A9},
        {"Latin-9", 0x13A4, 0x13BE, 4, 0x13BC, 0x0152},
        {"Euro", 0x20AC, 0x20AC, 1, 0x20AC, 0x20AC},
    };
    int total = 0;
    std::map<int32_t, int32_t> byKeysym;
    for (int i = 0; i < table.size(); i++) byKeysym[table.getKeysym(i)] = table.getUcs(i);
    for (const Block& b : blocks) {
        int n = 0;
        for (int i = 0; i < table.size(); i++)
            if (table.getKeysym(i) >= b.first && table.getKeysym(i) <= b.last) n++;
        EXPECT_EQ(n, b.pairs) << b.name;
        EXPECT_EQ(byKeysym[b.exampleKeysym], b.exampleUcs) << b.name;
        total += n;
    }
    // Every pair lies in one of the blocks.
    EXPECT_EQ(total, 758);
    EXPECT_EQ(table.size(), 758);
}

TEST_F(KeysymUcsTest, KeysymsAscendWithoutDuplicates) {
    for (int i = 1; i < table.size(); i++)
        EXPECT_LT(table.getKeysym(i - 1), table.getKeysym(i)) << "index " << i;
}

TEST_F(KeysymUcsTest, CharactersWithTwoKeysymsGiveTheLowerOne) {
    std::map<int32_t, std::set<int32_t>> keysymsOf;
    for (int i = 0; i < table.size(); i++) keysymsOf[table.getUcs(i)].insert(table.getKeysym(i));
    int shared = 0;
    for (const auto& [ucs, keysyms] : keysymsOf) {
        if (keysyms.size() < 2) continue;
        shared++;
        EXPECT_EQ(keysyms.size(), 2u) << std::hex << "U+" << ucs;
        EXPECT_EQ(table.ucsToKeysym(ucs), *keysyms.begin()) << std::hex << "U+" << ucs;
    }
    EXPECT_EQ(shared, 11);
}

TEST_F(KeysymUcsTest, EveryPairMapsBack) {
    for (int i = 0; i < table.size(); i++) {
        const int32_t ks = table.getKeysym(i), ucs = table.getUcs(i);
        EXPECT_EQ(table.keysymToUcs(ks), ucs) << std::hex << "keysym 0x" << ks;
        // ASCII and Latin-1 characters are sent as themselves, not as the APL or
        // Publishing keysym that also carries them.
        if ((ucs >= 32 && ucs <= 126) || (ucs >= 160 && ucs <= 255))
            EXPECT_EQ(table.ucsToKeysym(ucs), ucs);
        else
            EXPECT_EQ(table.keysymToUcs(table.ucsToKeysym(ucs)), ucs) << std::hex << "U+" << ucs;
    }
}

TEST(KeysymUcsList, AddPairGrowsTheRoom) {
    // Starting with room for one pair, the table still fills by doubling.
    for (int initial : {0, 1, 1000}) {
        KeysymUnicode t(initial);
        ASSERT_EQ(t.size(), 758) << initial;
        EXPECT_GE(int(t.capacity()), 758) << initial;
        EXPECT_EQ(t.getKeysym(757), 0x20AC) << initial;
    }
    KeysymUnicode t(1000);
    for (int k = 0; k < 1000 - 758; k++) t.addPair(0x1000000 + k, k);
    EXPECT_EQ(t.capacity(), 1000u);
    t.addPair(0x12345, 0x1F642);
    EXPECT_EQ(t.capacity(), 2000u);
    EXPECT_EQ(t.size(), 1001);
    EXPECT_EQ(t.getKeysym(1000), 0x12345);
    EXPECT_EQ(t.getUcs(1000), 0x1F642);
    EXPECT_EQ(t.ucsToKeysym(0x1F642), 0x12345);
    EXPECT_EQ(t.keysymToUcs(0x12345), 0x1F642);
    EXPECT_EQ(t.getKeysym(757), 0x20AC);  // earlier pairs survive the growth
}

TEST(KeysymUcsList, RemoveShiftsLaterPairs) {
    KeysymUnicode t(1000);
    const int32_t second = t.getKeysym(1), last = t.getKeysym(757);
    t.remove(0);
    EXPECT_EQ(t.size(), 757);
    EXPECT_EQ(t.getKeysym(0), second);
    EXPECT_EQ(t.getKeysym(756), last);
    EXPECT_EQ(t.ucsToKeysym(0x0104), 0x0104);  // its pair is gone

    // With the Technical box-drawing pair gone, U+2500 falls to the Special one.
    int box = -1;
    for (int i = 0; i < t.size(); i++)
        if (t.getKeysym(i) == 0x08A3) box = i;
    ASSERT_GE(box, 0);
    t.remove(box);
    EXPECT_EQ(t.ucsToKeysym(0x2500), 0x09F1);
    EXPECT_EQ(t.keysymToUcs(0x08A3), 0x08A3);

    t.remove(t.size() - 1);
    EXPECT_EQ(t.size(), 755);
    EXPECT_EQ(t.getKeysym(754), 0x13BE);
}

TEST(KeysymUcsList, OutOfRangeIndexFails) {
    KeysymUnicode t(1000);
    for (int bad : {758, 759, 1000, -1}) {
        try {
            t.remove(bad);
            ADD_FAILURE() << "remove(" << bad << ") did not fail";
        } catch (const RfbError& e) {
            EXPECT_STREQ(e.what(), "IndexOutOfBoundsException");
        }
        EXPECT_THROW(t.getKeysym(bad), RfbError) << bad;
        EXPECT_THROW(t.getUcs(bad), RfbError) << bad;
    }
    EXPECT_EQ(t.size(), 758);
    t.remove(757);  // the last valid index
    EXPECT_EQ(t.size(), 757);
    EXPECT_THROW(t.remove(757), RfbError);
}

}  // namespace
