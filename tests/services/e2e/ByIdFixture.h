#pragma once
// Inside a test's own network: the repeater on its fixed ports, the directory handing it out,
// a home of the test's own (no settings of the machine's user) and `pelorin share` on a screen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "directory/DirectoryConfig.h"
#include "rfb/SecureVncServerSide.h"
#include "services/directory/DirTestSupport.h"
#include "support/PelorinCli.h"
#include "support/ServiceProcess.h"
#include "support/WaitForEvents.h"
#include "support/XvfbScreen.h"

// x11vnc draws the pointer (parked at the origin) into what it serves; the X screen does not
// hold it. Everything outside the pointer's box must match the screen (w x h, 0xRRGGBB).
inline void ExpectScreenOutsideThePointer(const QImage& img, const std::vector<uint32_t>& screen,
                                          int w, int h) {
    ASSERT_EQ(img.width(), w);
    ASSERT_EQ(img.height(), h);
    int wrong = 0, pointer = 0;
    std::string first;
    for (int y = 0; y < h; y++)
        for (int xx = 0; xx < w; xx++) {
            uint32_t got = img.pixel(xx, y) & 0xFFFFFF, want = screen[size_t(y) * w + size_t(xx)];
            if (got == want) continue;
            if (xx < 32 && y < 32) {
                pointer++;
                continue;
            }
            if (wrong++ == 0)
                first = "(" + std::to_string(xx) + "," + std::to_string(y) + "): got " +
                        std::to_string(got) + ", want " + std::to_string(want);
        }
    EXPECT_EQ(wrong, 0) << "first difference at " << first;
    EXPECT_LT(pointer, 32 * 32);
}

class ByIdFixture : public ::testing::Test {
protected:
    // ipv6: the directory and the repeater are reached at ::1 only, and the directory hands out
    // the repeater as "::1".
    explicit ByIdFixture(std::string tag, bool ipv6 = false) : ipv6_(ipv6), tag_(std::move(tag)) {}
    void SetUp() override {
        namespace fs = std::filesystem;
        if (!InOwnNetwork()) return;
        home = dirtest::makeTempDir(tag_);
        fs::create_directories(home + "/run");
        chmod((home + "/run").c_str(), 0700);
        fs::create_directories(home + "/dir");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);

        const std::string loop = ipv6_ ? "::1" : "127.0.0.1";
        if (pairing()) {
            pairingKeyFile = home + "/pairing.key";
            std::ofstream(pairingKeyFile) << "a pairing key of " << tag_ << " " << ::getpid();
        }
        startRepeater();
        std::vector<std::string> dirOptions = directoryOptions();
        if (pairing()) dirOptions.insert(dirOptions.end(), {"--pairing-key", pairingKeyFile});
        dirOptions.insert(dirOptions.end(), {"--repeater", loop});
        directory = std::make_unique<dirtest::Service>(home + "/dir", dirOptions,
                                                       ipv6_ ? "[::1]:0" : "127.0.0.1:0",
                                                       bin + "/pelorin-directory");
        dirKey = home + "/dir/directory-pub.pem";
        ASSERT_TRUE(fs::exists(dirKey));
    }
    void TearDown() override {
        if (!InOwnNetwork()) return;
        if (share) share->terminate();
        if (repeater) repeater->terminate();
        if (directory) directory->stop();
        share.reset();
        repeater.reset();
        directory.reset();
        std::filesystem::remove_all(home);
    }
    // The repeater on its fixed ports (an earlier one is stopped first).
    void startRepeater() {
        if (repeater) repeater->terminate();
        const std::string any = ipv6_ ? "::" : "0.0.0.0";
        std::vector<std::string> argv{bin + "/pelorin-repeater", "-v", "--listen", any};
        // Without the key the directory hands out no tokens: our programs send plain blocks.
        if (pairing())
            argv.insert(argv.end(), {"--pairing-key", pairingKeyFile});
        else
            argv.push_back("--accept-plain-id");
        repeater = std::make_unique<ServiceProcess>(argv);
        ASSERT_NE(repeater->waitForLine("servers on").find("servers on " + any + ":5500"),
                  std::string::npos)
            << repeater->output();
    }
    QStringList dirArgs(const std::string& key, int timeoutSec = 60) const {
        return {
            "--directory",     QString(ipv6_ ? "[::1]:%1" : "127.0.0.1:%1").arg(directory->port()),
            "--directory-key", QString::fromStdString(key),
            "--timeout",       QString::number(timeoutSec)};
    }
    // The user side ends by itself with the given exit code.
    void expectShareEnds(int code = 0) {
        int st = share->waitExit(60000);
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == code) << share->output();
    }
    // `pelorin share` for display (an earlier one is stopped), with more options if given, on a
    // terminal (unless shareOnTerminal is false) where the person answers each request with
    // consentAnswer ("y\n" allows it, empty leaves it to the test); returns the number it
    // prints.
    std::string startShare(const std::string& display, const QStringList& more = {}) {
        if (share) share->terminate();
        setenv("DISPLAY", display.c_str(), 1);
        std::vector<std::string> argv = {bin + "/pelorin", "share"};
        for (const QString& a : dirArgs(dirKey) + more) argv.push_back(a.toStdString());
        share = std::make_unique<ServiceProcess>(argv, shareOnTerminal);
        share->answerEach(kConsentPrompt, consentAnswer);
        const std::regex number("(^|\n)([0-9]{9})\n");
        std::smatch m;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            std::string out = share->output();
            if (std::regex_search(out, m, number)) return m[2];
            if (!share->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no number from pelorin share:\n" << share->output();
        return "";
    }

    // The directory's answer ("ID_OK", "ID_BAD", ...) to an admin asking for number with the
    // public key pubHex (hexadecimal DER).
    std::string requestSessionAs(const std::string& number, const std::string& pubHex) const {
        dirtest::Client c(directory->port());
        c.handshake(directory->publicKey());
        c.send("PELORIN_ADMIN_REPEATER_SET;" + number + ";127.0.0.1;;AA-BB-CC-DD-EE-01;L0601;" +
               pubHex + ";;INTRUDER-PC");
        auto a = c.recv();
        return a ? dirtest::F(*a, 2) : std::string("no answer");
    }
    // `pelorin snapshot` straight to the repeater under number, signing with key's private half.
    CliRun snapshotWithKey(const std::string& number, const SecureVncRsaKey& key,
                           const std::string& png) const {
        const std::string file = home + "/held.pkey";
        {
            std::ofstream f(file, std::ios::binary);
            f.write(reinterpret_cast<const char*>(key.privateDer.data()),
                    std::streamsize(key.privateDer.size()));
        }
        return RunPelorin({"snapshot", "127.0.0.1:5901", QString::fromStdString(png),
                           "--repeater-id", QString::fromStdString(number), "--securevnc",
                           "--client-key", QString::fromStdString(file), "--timeout", "60"});
    }
    // The test's directory as a client's configuration.
    DirectoryConfig directoryConfig() const {
        DirectoryConfig cfg;
        cfg.configuredHost = "127.0.0.1";
        cfg.port = directory->port();
        cfg.publicKeyPem = directory->publicKey();
        return cfg;
    }
    // Runs Qt's events until cond holds; false after ms.
    static bool waitForEvents(const std::function<bool()>& cond, int ms = 60000) {
        return ::waitForEvents(cond, ms);
    }

    // Options the directory starts with before the test's own (an installed unit's).
    virtual std::vector<std::string> directoryOptions() const { return {}; }
    // Whether the directory and the repeater share a pairing key (pairingKeyFile).
    virtual bool pairing() const { return false; }

    // Where the programs are: the build tree's, or an installed copy. `share` finds the
    // companion beside itself there.
    // What `pelorin share` asks each request with, and what the person types.
    static constexpr const char* kConsentPrompt = "[y/n]";
    std::string consentAnswer = "y\n";
    bool shareOnTerminal = true;

    std::string bin = std::string(PELORIN_BINARY_DIR) + "/bin";
    std::string home, dirKey, pairingKeyFile;
    std::unique_ptr<ServiceProcess> repeater, share;
    std::unique_ptr<dirtest::Service> directory;

private:
    bool ipv6_;
    std::string tag_;
};
