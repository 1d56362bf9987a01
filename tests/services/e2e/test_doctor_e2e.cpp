// `pelorin doctor` against a real setup in a network of the test's own: our directory service,
// our repeater on its fixed ports, an Xvfb screen and the companion beside the program. Healthy,
// every line is a pass and the exit code 0; then one fault at a time, each must show as the
// failing line it belongs to, with its fix, and no other line may fail.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <functional>

#include "services/e2e/ByIdFixture.h"

namespace {

namespace fs = std::filesystem;

struct DoctorRun {
    int exitCode = -1;
    std::vector<std::string> lines;
    std::string all;
    std::vector<std::string> failing() const {
        std::vector<std::string> f;
        for (const auto& l : lines)
            if (l.rfind("✘", 0) == 0) f.push_back(l);
        return f;
    }
};

DoctorRun runDoctor(const std::string& program, const QStringList& args,
                    const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(program), QStringList{"doctor"} + args);
    DoctorRun r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    const std::string out = p.readAllStandardOutput().toStdString();
    r.all = out + p.readAllStandardError().toStdString();
    size_t b = 0;
    for (size_t e; (e = out.find('\n', b)) != std::string::npos; b = e + 1)
        r.lines.push_back(out.substr(b, e - b));
    return r;
}

class Doctor : public ByIdFixture {
protected:
    Doctor() : ByIdFixture("doctor") {}

    // The environment of a healthy user side: its own home and settings, the Xvfb screen.
    QProcessEnvironment healthyEnv(const std::string& display) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/config"));
        env.insert("DISPLAY", QString::fromStdString(display));
        env.remove("WAYLAND_DISPLAY");
        env.remove("XDG_SESSION_TYPE");
        return env;
    }
    QStringList args(const std::string& key) const {
        return {"--directory",     QString("127.0.0.1:%1").arg(directory->port()),
                "--directory-key", QString::fromStdString(key),
                "--timeout",       "2"};
    }
    // A copy of the program in a folder of its own, with what lies beside it up to the case.
    std::string lonelyProgram(const std::string& companionScript) const {
        const std::string dir = home + "/lonely";
        fs::create_directories(dir);
        fs::copy_file(bin + "/pelorin", dir + "/pelorin", fs::copy_options::overwrite_existing);
        if (!companionScript.empty()) {
            std::ofstream(dir + "/pelorin-companion") << companionScript;
            fs::permissions(dir + "/pelorin-companion", fs::perms::owner_all);
        }
        return dir + "/pelorin";
    }
    std::string writeFile(const std::string& name, const std::string& text) const {
        const std::string path = home + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(Doctor, AHealthySetupPassesEveryCheckAndEachFaultShowsAsItsOwnLineWithItsFix) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    XvfbScreen x(64, 48);

    DoctorRun ok = runDoctor(bin + "/pelorin", args(dirKey), healthyEnv(x.display));
    EXPECT_EQ(ok.exitCode, 0) << ok.all;
    ASSERT_EQ(ok.lines.size(), 11u) << ok.all;
    for (const auto& l : ok.lines) EXPECT_EQ(l.rfind("✔", 0), 0u) << ok.all;

    struct Fault {
        const char* name;
        // Changes the program, its arguments or its environment for this case only.
        std::function<void(std::string& program, QStringList& a, QProcessEnvironment& env)> make;
        // Each failing line, in order: a piece of what failed and a piece of the fix it names.
        std::vector<std::pair<std::string, std::string>> failing;
    };
    const std::vector<Fault> faults = {
        {"the settings folder is a file",
         [&](auto&, auto&, auto& env) {
             fs::create_directories(home + "/bad-config");
             std::ofstream(home + "/bad-config/Zarnovette") << "x";
             env.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/bad-config"));
         },
         {{"is not a folder", "move it away"}}},
        {"the directory's name does not resolve",
         [&](auto&, auto& a, auto&) { a[1] = "no-such-directory.invalid"; },
         {{"does not resolve", "--directory HOST[:PORT]"}}},
        {"nothing listens on the directory's port",
         [&](auto&, auto& a, auto&) { a[1] = "127.0.0.1:1"; },
         {{"nothing answers there", "systemctl start pelorin-directory"}}},
        {"the key file is missing",
         [&](auto&, auto& a, auto&) { a[3] = QString::fromStdString(home + "/missing.pem"); },
         {{"cannot read the directory key file", "directory-pub.pem"}}},
        {"the key file holds no key",
         [&](auto&, auto& a, auto&) {
             a[3] = QString::fromStdString(writeFile("garbage.pem", "not a key\n"));
         },
         {{"not an RSA public key", "directory-pub.pem"}}},
        {"the key is another service's",
         [&](auto&, auto& a, auto&) {
             // A second service makes a key pair of its own.
             fs::create_directories(home + "/other");
             dirtest::Service other(home + "/other", {}, "127.0.0.1:0", bin + "/pelorin-directory");
             a[3] = QString::fromStdString(home + "/other/directory-pub.pem");
         },
         {{"wrong key", "directory-pub.pem"}}},
        {"the repeater is down",
         [&](auto&, auto&, auto&) { repeater->terminate(); },
         {{"5901 for viewers", "systemctl start pelorin-repeater"},
          {"5500 for desktops", "systemctl start pelorin-repeater"}}},
        {"the companion is not beside the program",
         [&](auto& program, auto&, auto&) { program = lonelyProgram(""); },
         {{"is not installed", "install the pelorin package"}}},
        {"the companion does not run",
         [&](auto& program, auto&, auto&) { program = lonelyProgram("#!/bin/sh\nexit 3\n"); },
         {{"exit code 3", "install the pelorin package"}}},
        {"x11vnc is not on the PATH",
         [&](auto&, auto&, auto& env) { env.insert("PATH", QString::fromStdString(home)); },
         {{"x11vnc: it is not installed", "apt install x11vnc"}}},
        {"no display is set",
         [&](auto&, auto&, auto& env) { env.remove("DISPLAY"); },
         {{"no display is set", "set DISPLAY"}}},
        {"the display does not open",
         [&](auto&, auto&, auto& env) { env.insert("DISPLAY", ":97"); },
         {{"cannot be opened", "XAUTHORITY"}}},
        {"a Wayland session",
         [&](auto&, auto&, auto& env) { env.insert("XDG_SESSION_TYPE", "wayland"); },
         {{"Wayland session", "X11 session"}}},
    };
    // The repeater's case stops it: it comes last but for the ones that do not need it.
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        std::string program = bin + "/pelorin";
        QStringList a = args(dirKey);
        QProcessEnvironment env = healthyEnv(x.display);
        f.make(program, a, env);
        DoctorRun r = runDoctor(program, a, env);
        EXPECT_EQ(r.exitCode, 1) << r.all;
        const std::vector<std::string> failing = r.failing();
        ASSERT_EQ(failing.size(), f.failing.size()) << r.all;
        for (size_t i = 0; i < failing.size(); i++) {
            EXPECT_NE(failing[i].find(f.failing[i].first), std::string::npos) << r.all;
            const size_t fix = failing[i].find("Fix: ");
            ASSERT_NE(fix, std::string::npos) << failing[i];
            EXPECT_NE(failing[i].find(f.failing[i].second, fix), std::string::npos) << r.all;
        }
        if (std::string(f.name) == "the repeater is down") {
            repeater = std::make_unique<ServiceProcess>(
                std::vector<std::string>{bin + "/pelorin-repeater", "-v", "--listen", "0.0.0.0"});
            ASSERT_FALSE(repeater->waitForLine("servers on").empty()) << repeater->output();
        }
    }
}

// The version check of the service shows as its own failure.
TEST_F(Doctor, AServiceThatRefusesThisVersionIsNamed) {
    if (!InOwnNetwork()) return RunInOwnNetwork();
    XvfbScreen x(64, 48);
    fs::create_directories(home + "/strict");
    dirtest::Service strict(home + "/strict", {"--min-version", "99.0"}, "127.0.0.1:0",
                            bin + "/pelorin-directory");
    DoctorRun r =
        runDoctor(bin + "/pelorin",
                  {"--directory", QString("127.0.0.1:%1").arg(strict.port()), "--directory-key",
                   QString::fromStdString(home + "/strict/directory-pub.pem")},
                  healthyEnv(x.display));
    EXPECT_EQ(r.exitCode, 1) << r.all;
    ASSERT_EQ(r.failing().size(), 1u) << r.all;
    EXPECT_NE(r.failing()[0].find("refuses this version"), std::string::npos) << r.all;
}

}  // namespace
