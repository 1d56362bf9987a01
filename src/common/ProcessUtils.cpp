/*
 * Starts, waits for, kills and finds outside processes through four functions, with a Win32
 * implementation or a POSIX one chosen at compile time. On Windows, startProcess and runAndWait
 * both go through createProcess, differing only in creation flags and in whether an exit code is
 * collected. On POSIX they use QProcess, either detached or waited on. isProcessRunning walks a
 * process snapshot on Windows and the /proc folder elsewhere, matching by file name or full path
 * without regard to case. No state is kept between calls.
 */
#include "common/ProcessUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include "common/Log.h"

#ifdef _WIN32
// tlhelp32.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <signal.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {
// Returns the new process id, or 0 when CreateProcessW fails. With wait set it blocks until the
// child ends and, if exitCode is given, stores its exit code. Both handles are closed before
// returning, so the caller holds only the number.
int64_t createProcess(const QString& commandLine, DWORD flags, WORD show, bool wait,
                      DWORD* exitCode) {
    // CreateProcessW may write into its command-line buffer, so a mutable copy is passed rather
    // than constant text.
    std::wstring cmd = commandLine.toStdWString();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // Without STARTF_USESHOWWINDOW the child ignores wShowWindow, so neither visible nor showState
    // would take effect.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = show;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                        &pi))
        return 0;
    if (wait) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        if (exitCode) GetExitCodeProcess(pi.hProcess, exitCode);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return pi.dwProcessId;
}
}  // namespace

int64_t startProcess(const QString& executable, const QString& arguments, bool visible, bool wait) {
    // Executable and arguments are joined with one space into a single command line.
    // CREATE_NEW_PROCESS_GROUP gives the child a process group of its own.
    return createProcess(executable + QLatin1Char(' ') + arguments,
                         CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS,
                         visible ? SW_SHOWNORMAL : SW_HIDE, wait, nullptr);
}

int runAndWait(const QString& commandLine, int showState) {
    DWORD code = 0;
    // A showState of 0 becomes SW_SHOWNORMAL, and the child gets a console of its own. A start
    // failure also returns 0, so it cannot be told apart from an exit code of 0.
    if (!createProcess(commandLine, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                       WORD(showState ? showState : SW_SHOWNORMAL), true, &code))
        return 0;
    return int(code);
}

void killProcess(int64_t pid) {
    if (pid <= 0) return;
    // Only terminate rights are asked for. A process that is gone, or that this program may not
    // open, is left alone without any report.
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!h) return;
    TerminateProcess(h, 0);
    CloseHandle(h);
}

bool isProcessRunning(const QString& executableName) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    bool found = false;
    // The loop ends once found is set. Each entry is first compared by its snapshot file name (for
    // example "server.exe") and then by its full image path, which only a full-path argument can
    // match.
    for (BOOL more = Process32FirstW(snap, &pe); more && !found; more = Process32NextW(snap, &pe)) {
        QString exe = QString::fromWCharArray(pe.szExeFile);
        if (exe.compare(executableName, Qt::CaseInsensitive) == 0) {
            found = true;
            break;
        }
        // Processes that cannot be opened for a limited query are skipped after the name test.
        if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID)) {
            wchar_t path[MAX_PATH];
            DWORD len = MAX_PATH;
            // len carries the buffer size in and the written path length out.
            if (QueryFullProcessImageNameW(h, 0, path, &len))
                found = QString::fromWCharArray(path, int(len))
                            .compare(executableName, Qt::CaseInsensitive) == 0;
            CloseHandle(h);
        }
    }
    CloseHandle(snap);
    return found;
}

#else

// visible has no effect here.
int64_t startProcess(const QString& executable, const QString& arguments, bool /*visible*/,
                     bool wait) {
    // splitCommand splits on spaces and lets double quotes group text, so -a "b c" gives the two
    // arguments -a and b c.
    const QStringList args = QProcess::splitCommand(arguments);
    if (!wait) {
        // Detached: Qt starts it in a session of its own, and it is never left as our zombie.
        qint64 pid = 0;
        if (!QProcess::startDetached(executable, args, QString(), &pid)) {
            logLine('e', "Main", ("cannot start " + executable).toStdString());
            return 0;
        }
        return pid;
    }
    QProcess p;
    p.setProgram(executable);
    p.setArguments(args);
    // The child's standard output and error go straight to this program's own streams.
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    // Runs in the child before exec and puts it in a new process group, like
    // CREATE_NEW_PROCESS_GROUP on Windows.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
    p.start();
    if (!p.waitForStarted(-1)) {
        logLine('e', "Main", ("cannot start " + executable).toStdString());
        return 0;
    }
    // The id is read before waiting, since QProcess reports 0 once the process is no longer
    // running.
    int64_t pid = p.processId();
    p.waitForFinished(-1);
    return pid;
}

int runAndWait(const QString& commandLine, int /*showState*/) {
    // The first token becomes the program and the rest its arguments; an empty command line
    // returns 0.
    QStringList args = QProcess::splitCommand(commandLine);
    if (args.isEmpty()) return 0;
    QProcess p;
    p.setProgram(args.takeFirst());
    p.setArguments(args);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start();
    if (!p.waitForStarted(-1)) return 0;
    p.waitForFinished(-1);
    // A crash or kill counts as exit code 0.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : 0;
}

void killProcess(int64_t pid) {
    // SIGKILL cannot be caught or ignored, so the process gets no chance to clean up.
    if (pid <= 0) return;
    ::kill(pid_t(pid), SIGKILL);
}

namespace {
// Ended but not yet reaped processes do not count as running.
bool isZombie(const QString& procDir) {
    // The stat line reads "pid (name) state ...", and the name may itself contain ')', so the last
    // ')' is searched for. For "12 (a (b)) Z 1", that is the ')' after b, and the character two
    // places on is 'Z'. An unreadable or truncated file counts as not running.
    QFile f(procDir + QStringLiteral("/stat"));
    if (!f.open(QIODevice::ReadOnly)) return true;  // gone meanwhile
    QByteArray stat = f.readAll();
    qsizetype close = stat.lastIndexOf(')');
    return close < 0 || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}
}  // namespace

bool isProcessRunning(const QString& executableName) {
    if (executableName.isEmpty()) return false;
    // A path matches either in full or by its last component, so "server" matches /opt/x/server.
    auto matches = [&](const QString& path) {
        if (path.isEmpty()) return false;
        return path.compare(executableName, Qt::CaseInsensitive) == 0 ||
               QFileInfo(path).fileName().compare(executableName, Qt::CaseInsensitive) == 0;
    };
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& pid : pids) {
        bool numeric = false;
        // Only numeric entries of /proc are processes; names such as "self" or "sys" are skipped.
        pid.toLongLong(&numeric);
        if (!numeric) continue;
        const QString dir = QStringLiteral("/proc/") + pid;
        // For processes of other users the link usually cannot be read, which gives an empty path,
        // and then argv0 alone decides.
        QString exe = QFile::symLinkTarget(dir + QStringLiteral("/exe"));
        // The kernel appends " (deleted)", which is 10 characters, when the running binary has
        // been replaced or removed.
        if (exe.endsWith(QLatin1String(" (deleted)"))) exe.chop(10);
        QString argv0;
        QFile cmd(dir + QStringLiteral("/cmdline"));
        if (cmd.open(QIODevice::ReadOnly))
            argv0 = QFile::decodeName(cmd.readAll().split('\0').value(0));
        if ((matches(exe) || matches(argv0)) && !isZombie(dir)) return true;
    }
    return false;
}

#endif
