// The report table: the body format, time columns moved to the display zone per value, and
// the sort order of header clicks.
#include <gtest/gtest.h>

#include "directory/ReportTable.h"

namespace {
// A "GET_REPORT;OK;" payload from records (each ended by a TAB).
std::string payload(std::initializer_list<std::string> records) {
    std::string p = "GET_REPORT;OK;";
    for (const auto& r : records) p += r + "\t";
    return p;
}
}  // namespace

TEST(ReportTable, ColumnsRowsAndTheTimeColumnAtUtcPlusOne) {
    ReportTable t;
    t.setDisplayZone(QTimeZone(3600));
    ASSERT_TRUE(t.loadReportBody(payload(
        {"id;Number;I;0", "when;Start_Time;C;20", "FIELD_DEF_END", "7;2018.05.04 10:00:00"})));
    ASSERT_EQ(t.columnCount(), 2);
    EXPECT_EQ(t.headerData(0, Qt::Horizontal).toString(), "Number");
    EXPECT_EQ(t.headerData(1, Qt::Horizontal).toString(), "Start Time");
    EXPECT_EQ(t.headerData(1, Qt::Horizontal, ReportTable::kFieldNameRole).toString(),
              "Start_Time");
    EXPECT_EQ(t.columns()[0].type, 'I');
    EXPECT_EQ(t.columns()[1].size, 20);
    ASSERT_EQ(t.rowCount(), 1);
    EXPECT_EQ(t.cell(0, 0), "7");
    EXPECT_EQ(t.cell(0, 1), "2018.05.04 11:00:00");
    EXPECT_TRUE(t.isOpen());
}

TEST(ReportTable, TimeConversionFollowsEachDatesOwnOffset) {
    struct Case {
        const char* zone;
        const char* utc;
        const char* shown;
    } cases[] = {
        {"Europe/Berlin", "2018.01.04 10:00:00", "2018.01.04 11:00:00"},  // winter, +1
        {"Europe/Berlin", "2018.07.04 10:00:00", "2018.07.04 12:00:00"},  // summer, +2
        {"Europe/Berlin", "2018.03.25 00:59:59", "2018.03.25 01:59:59"},  // before the switch
        {"Europe/Berlin", "2018.03.25 01:00:00", "2018.03.25 03:00:00"},  // after it
        {"Asia/Kolkata", "2018.05.04 10:00:00", "2018.05.04 15:30:00"},   // half-hour zone
        {"America/St_Johns", "2018.01.04 10:00:00", "2018.01.04 06:30:00"},
        {"Europe/Berlin", "2018.05.03 22:00:00", "2018.05.04"},  // midnight: the date alone
        {"Europe/Berlin", "not a time", "not a time"},
        {"Europe/Berlin", "2018.13.40 10:00:00", "2018.13.40 10:00:00"},
    };
    for (const Case& c : cases) {
        QTimeZone z(c.zone);
        ASSERT_TRUE(z.isValid()) << c.zone;
        EXPECT_EQ(ReportTable::convertReportTime(c.utc, z).toStdString(), c.shown)
            << c.zone << " " << c.utc;
    }
}

TEST(ReportTable, RowsWithEmptyAndMissingValues) {
    ReportTable t;
    ASSERT_TRUE(t.loadReportBody(payload({"a;A;C;10", "b;B;C;10", "c;C;C;300", "FIELD_DEF_END",
                                          ";x;y", "1;;3", "9", "p;q;" + std::string(400, 'z')})));
    ASSERT_EQ(t.rowCount(), 4);
    // A row starting with ";" keeps its values in their columns.
    EXPECT_TRUE(t.isNull(0, 0));
    EXPECT_EQ(t.cell(0, 1), "x");
    EXPECT_EQ(t.cell(0, 2), "y");
    EXPECT_TRUE(t.isNull(1, 1));
    EXPECT_EQ(t.cell(1, 2), "3");
    EXPECT_TRUE(t.isNull(2, 1));
    EXPECT_TRUE(t.isNull(2, 2));
    // A record longer than 255 characters is still split at its TAB.
    EXPECT_EQ(t.cell(3, 2).size(), 400);
}

TEST(ReportTable, ReadingStopsAtTheFirstEmptyRecord) {
    ReportTable t;
    ASSERT_TRUE(t.loadReportBody("GET_REPORT;OK;a;A;C;5\tFIELD_DEF_END\tone\t\ttwo\t"));
    EXPECT_EQ(t.rowCount(), 1);
    ASSERT_TRUE(t.loadReportBody("GET_REPORT;OK;a;A;C;5\tFIELD_DEF_END\tone\ttwo"));
    EXPECT_EQ(t.rowCount(), 2);  // the last record needs no TAB
}

TEST(ReportTable, BodiesThatAreNoTable) {
    ReportTable t;
    QString why;
    EXPECT_FALSE(
        t.loadReportBody(payload({"a;Same;C;5", "b;Same;I;0", "FIELD_DEF_END", "1;2"}), &why));
    EXPECT_TRUE(why.contains("Same"));
    EXPECT_EQ(t.rowCount(), 0);
    EXPECT_FALSE(t.isOpen());
    EXPECT_FALSE(t.loadReportBody("GET_REPORT;OK;", &why));
    EXPECT_FALSE(t.loadReportBody("GET_REPORT", &why));
    EXPECT_EQ(t.columnCount(), 0);
}

TEST(ReportTable, HeaderClicksToggleTheOrder) {
    ReportTable t;
    ASSERT_TRUE(t.loadReportBody(payload(
        {"n;Num;I;0", "s;Name;C;10", "FIELD_DEF_END", "9;beta", "10;Alpha", "2;gamma", ";delta"})));
    auto column = [&](int c) {
        std::vector<std::string> v;
        for (int r = 0; r < t.rowCount(); r++) v.push_back(t.cell(r, c).toStdString());
        return v;
    };
    t.sortByColumn(0);
    EXPECT_EQ(t.sortSpec(), "Num:ND");
    EXPECT_EQ(column(0), (std::vector<std::string>{"10", "9", "2", ""}));  // as numbers
    t.sortByColumn(0);
    EXPECT_EQ(t.sortSpec(), "Num:NA");
    EXPECT_EQ(column(0), (std::vector<std::string>{"", "2", "9", "10"}));
    t.sortByColumn(0);
    EXPECT_EQ(t.sortSpec(), "Num:ND");
    // After a descending sort another column starts ascending, without regard to case.
    t.sortByColumn(1);
    EXPECT_EQ(t.sortSpec(), "Name:NA");
    EXPECT_EQ(column(1), (std::vector<std::string>{"Alpha", "beta", "delta", "gamma"}));
    t.sortByColumn(1);
    EXPECT_EQ(column(1), (std::vector<std::string>{"gamma", "delta", "beta", "Alpha"}));
    t.sortByColumn(7);  // no such column: nothing changes
    EXPECT_EQ(t.sortSpec(), "Name:ND");
}
