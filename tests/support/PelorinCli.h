#pragma once
// The `pelorin` program of this build, run to its end by a test.
#include <QProcess>
#include <QStringList>
#include <string>

inline std::string PelorinBinary() {
    return std::string(PELORIN_BINARY_DIR) + "/bin/pelorin";
}

struct CliRun {
    int exitCode = -1;  // -1 when it crashed or did not finish
    std::string out, err;
};

// The `pelorin` program (this build's, or the one given) with these arguments, to its end
// (killed after timeoutMs).
inline CliRun RunPelorin(const QStringList& args, int timeoutMs = 180000,
                         const std::string& program = PelorinBinary()) {
    QProcess p;
    p.start(QString::fromStdString(program), args);
    CliRun r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = "pelorin did not finish";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}
