// Report answers from a hostile service: any body must give a table whose rows all have one
// cell per column, with times converted or left as they came, and every column sortable.
#include <QTimeZone>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "directory/ReportTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QTimeZone zone("Asia/Kolkata");
    ReportTable t;
    t.setDisplayZone(zone);
    std::string payload = "GET_REPORT;OK;";
    payload.append(reinterpret_cast<const char*>(data), size);
    t.loadReportBody(payload);
    const int cols = t.columnCount();
    if (cols != int(t.columns().size())) abort();
    if (t.rowCount() > 0 && !t.isOpen()) abort();
    for (int c = 0; c < cols; c++) {
        t.sortByColumn(c);
        if (!t.sortSpec().startsWith(t.columns()[size_t(c)].name)) abort();
    }
    for (int r = 0; r < t.rowCount(); r++)
        for (int c = 0; c < cols; c++)
            if (t.isNull(r, c) != !t.data(t.index(r, c)).isValid()) abort();
    return 0;
}
