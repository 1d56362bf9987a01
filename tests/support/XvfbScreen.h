#pragma once
// Test desktops: an Xvfb on a display it picks itself (-displayfd), stopped with the object;
// and re-running the current test in a network namespace of its own, where the fixed ports
// (5555, 5901, 5500) are free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/ServiceProcess.h"

class XvfbScreen {
public:
    XvfbScreen(int width, int height) {
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(p[1], 3);
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", geometry.c_str(), "-noreset",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[1]);
        std::string num;
        char c;
        while (read(p[0], &c, 1) == 1 && c != '\n') num += c;
        close(p[0]);
        if (num.empty()) throw std::runtime_error("Xvfb did not start");
        display = ":" + num;
    }
    ~XvfbScreen() {
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    XvfbScreen(const XvfbScreen&) = delete;
    XvfbScreen& operator=(const XvfbScreen&) = delete;
    std::string display;

private:
    pid_t pid_ = -1;
};

inline bool InOwnNetwork() {
    return std::getenv("PELORIN_IN_NETNS") != nullptr;
}

// Runs the current test again in a fresh user and network namespace with only loopback (brought
// up), where the fixed ports are ours; a failure there fails the test here.
inline void RunInOwnNetwork(int timeoutMs = 600000) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    ServiceProcess ns({"/usr/bin/unshare", "-rn", "/bin/sh", "-c",
                       "ip link set lo up && PELORIN_IN_NETNS=1 exec \"$0\" \"$1\"", self, filter});
    int st = ns.waitExit(timeoutMs);
    EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << ns.output();
    EXPECT_NE(ns.output().find("[  PASSED  ] 1 test"), std::string::npos) << ns.output();
}
