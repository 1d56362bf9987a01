// pelorin-repeater --check: takes both ports as a start would, gives them back and exits; 0 when
// both are usable, 1 naming the address otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ServiceProcess.h"

namespace {

TEST(RepeaterCheck, PassesOnFreePortsAndFailsOnATakenOne) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string taken = std::to_string(ntohs(a.sin_port));
    struct Case {
        const char* name;
        std::string viewerPort, serverPort;
        int exitCode;
        std::string says;
    } cases[] = {
        {"both free", "0", "0", 0, "check passed"},
        {"the viewers' port taken", taken, "0", 1, "cannot listen on 127.0.0.1"},
        {"the servers' port taken", "0", taken, 1, "cannot listen on 127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceProcess p({ServiceBinary("pelorin-repeater"), "--listen", "127.0.0.1",
                          "--viewer-port", c.viewerPort, "--server-port", c.serverPort, "--check"});
        const int st = p.waitExit(30000);
        ASSERT_NE(st, -1) << "still running: " << p.output();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.exitCode) << p.output();
        // Its output may still be on the way when it has ended.
        EXPECT_NE(p.waitForLine(c.says, 10000), "") << p.output();
    }
    ::close(fd);
}

}  // namespace
