/*
 * Asks for the state and the configured executable of a background service, and reads version
 * numbers of program files. On Windows each query opens the service manager and the service
 * through the Scm holder, which closes both when it goes out of scope. Elsewhere unitProperties
 * runs "systemctl show" and parses its key=value lines, and serviceState maps systemd states onto
 * the Windows state numbers. getFileVersion reads a file's version resource on Windows, but
 * elsewhere it only splits the application's own declared version.
 */
#include "common/ServiceUtils.h"

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace {
// Equal to the Windows SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_STOP_PENDING and
// SERVICE_RUNNING values, so both platforms answer with the same numbers.
constexpr int kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
}

#ifdef _WIN32

namespace {
// Owns both handles for one query. The manager is opened with connect rights only, and the service
// with the access the caller asks for. Either handle may stay null, so callers test service.
struct Scm {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    Scm(const QString& machine, const QString& name, DWORD access) {
        std::wstring m = machine.toStdWString();
        manager =
            OpenSCManagerW(machine.isEmpty() ? nullptr : m.c_str(), nullptr, SC_MANAGER_CONNECT);
        if (manager) service = OpenServiceW(manager, name.toStdWString().c_str(), access);
    }
    ~Scm() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }
};
}  // namespace

int serviceState(const QString& machine, const QString& serviceName) {
    Scm scm(machine, serviceName, SERVICE_QUERY_STATUS);
    if (!scm.service) return 0;
    SERVICE_STATUS st{};
    // 0 means failure; real service states start at 1.
    if (!QueryServiceStatus(scm.service, &st)) return 0;
    return int(st.dwCurrentState);
}

QString serviceBinaryPath(const QString& machine, const QString& serviceName) {
    Scm scm(machine, serviceName, SERVICE_QUERY_CONFIG);
    if (!scm.service) return {};
    DWORD needed = 0;
    // The first call has no buffer and only learns the size it needs. It must fail with
    // ERROR_INSUFFICIENT_BUFFER, and any other result gives an empty path.
    QueryServiceConfigW(scm.service, nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return {};
    std::vector<BYTE> buf(needed);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    // The strings in the configuration point into buf, so the path is copied into a QString before
    // buf is freed.
    if (!QueryServiceConfigW(scm.service, cfg, needed, &needed) || !cfg->lpBinaryPathName)
        return {};
    return QString::fromWCharArray(cfg->lpBinaryPathName);
}

FileVersion getFileVersion(const QString& file) {
    FileVersion v;
    wchar_t own[MAX_PATH];
    std::wstring path;
    if (file.isEmpty()) {
        // An empty name means this program's own executable; n is the number of characters
        // written.
        DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
        path.assign(own, n);
    } else {
        path = file.toStdWString();
    }
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    // A size of 0 means the file has no version resource or cannot be read, which leaves all four
    // fields 0.
    if (size == 0) return v;
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return v;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    // The root block "\\" gives the fixed version structure.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info)
        return v;
    // Each 32-bit value holds two 16-bit fields; for example, dwFileVersionMS 0x00020005 gives
    // major 2 and minor 5.
    v.major = HIWORD(info->dwFileVersionMS);
    v.minor = LOWORD(info->dwFileVersionMS);
    v.release = HIWORD(info->dwFileVersionLS);
    v.build = LOWORD(info->dwFileVersionLS);
    return v;
}

#else

namespace {
// The unit's properties, empty when systemd cannot be asked or does not know the unit.
QMap<QString, QString> unitProperties(const QString& machine, const QString& name,
                                      const QString& properties) {
    QMap<QString, QString> props;
    // Remote machines are not supported. Names starting with '-' are refused so that systemctl
    // cannot read them as options, and the "--" below also ends option parsing.
    if (!machine.isEmpty() || name.isEmpty() || name.startsWith(QLatin1Char('-'))) return props;
    const QString systemctl = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    if (systemctl.isEmpty()) return props;
    QProcess p;
    p.start(systemctl, {QStringLiteral("show"), QStringLiteral("--property=") + properties,
                        QStringLiteral("--"), name});
    // After 10 seconds systemctl is killed and reaped, and no properties are returned.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return props;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return props;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
        qsizetype eq = line.indexOf(QLatin1Char('='));
        // The split is at the first '=', so values that contain '=' themselves, such as ExecStart,
        // stay whole.
        if (eq > 0) props.insert(line.left(eq), line.mid(eq + 1).trimmed());
    }
    const QString load = props.value(QStringLiteral("LoadState"));
    // An unknown unit is recognised by its LoadState of "not-found" rather than by the exit code.
    // A missing LoadState also empties the map, so callers see no properties at all.
    if (load.isEmpty() || load == QLatin1String("not-found")) props.clear();
    return props;
}
}  // namespace

int serviceState(const QString& machine, const QString& serviceName) {
    auto props = unitProperties(machine, serviceName, QStringLiteral("LoadState,ActiveState"));
    const QString state = props.value(QStringLiteral("ActiveState"));
    // A reloading unit counts as running. Any other or missing state gives 0, as on Windows.
    if (state == QLatin1String("active") || state == QLatin1String("reloading")) return kRunning;
    if (state == QLatin1String("activating")) return kStartPending;
    if (state == QLatin1String("deactivating")) return kStopPending;
    if (state == QLatin1String("inactive") || state == QLatin1String("failed")) return kStopped;
    return 0;
}

QString serviceBinaryPath(const QString& machine, const QString& serviceName) {
    auto props = unitProperties(machine, serviceName, QStringLiteral("LoadState,ExecStart"));
    // ExecStart={ path=/usr/sbin/x ; argv[]=/usr/sbin/x -a ; ... }
    const QString exec = props.value(QStringLiteral("ExecStart"));
    // For "{ path=/usr/sbin/x ; argv[]=... }", at moves 5 characters past "path=" to the '/', and
    // end finds " ;", which gives "/usr/sbin/x". Without " ;" the rest of the text is taken.
    qsizetype at = exec.indexOf(QLatin1String("path="));
    if (at < 0) return {};
    at += 5;
    qsizetype end = exec.indexOf(QLatin1String(" ;"), at);
    return exec.mid(at, end < 0 ? -1 : end - at).trimmed();
}

FileVersion getFileVersion(const QString& file) {
    // Only our own program carries a version here (the one the application declares).
    FileVersion v;
    // Any named file gives all zeros.
    if (!file.isEmpty()) return v;
    const QStringList parts = QCoreApplication::applicationVersion().split(QLatin1Char('.'));
    int* fields[] = {&v.major, &v.minor, &v.release, &v.build};
    // "1.4.2" gives 1, 4, 2, 0. Parts beyond the fourth are ignored, and non-numeric parts give 0.
    for (int i = 0; i < 4 && i < parts.size(); ++i) *fields[i] = parts[i].toInt();
    return v;
}

#endif
