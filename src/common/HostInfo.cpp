/*
 * Reads the kernel version, the host name and a hardware address for directory messages, falling
 * back to zeros or an empty string when the system gives nothing.
 */
#include "common/HostInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <QNetworkInterface>
#include <cstdio>
#include <cstdlib>

std::string getOsVersionCode() {
    utsname u{};
    int major = 0, minor = 0;
    // A failed uname or an unparsed release leaves 0.0, giving "L0000"; release "6.1.0-13" gives
    // "L0601".
    if (uname(&u) == 0) std::sscanf(u.release, "%d.%d", &major, &minor);
    char code[16];
    std::snprintf(code, sizeof code, "L%02d%02d", major % 100, minor % 100);
    return code;
}

std::string getPcName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string s(name);
    // substr keeps shorter names whole.
    return s.substr(0, 15);
}

std::string getMacAddress() {
    std::string result = "00-00-00-00-00-00";
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        auto f = i.flags();
        if (f.testFlag(QNetworkInterface::IsLoopBack) || !f.testFlag(QNetworkInterface::IsUp))
            continue;
        QString hw = i.hardwareAddress();  // "AA:BB:CC:DD:EE:FF"
        if (hw.size() != 17 || hw == "00:00:00:00:00:00") continue;
        result = hw.toUpper().replace(':', '-').toStdString();  // the last one wins
    }
    return result;
}
