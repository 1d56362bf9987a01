// pelorin-directory --check: does what a start does up to listening and exits, 0 when the
// options, the data folder, the key pair, the database and the ports are usable, 1 with the
// reason otherwise; it never stays to serve.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "DirTestSupport.h"
#include "support/ServiceProcess.h"

namespace {

namespace fs = std::filesystem;

// A loopback port held by the test for the time of a case.
struct TakenPort {
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot hold a port");
        port = ntohs(a.sin_port);
    }
    ~TakenPort() { ::close(fd); }
    int fd = -1, port = 0;
};

TEST(DirectoryCheck, PassesOnAUsableSetupAndNamesWhatIsNot) {
    const std::string tmp = dirtest::makeTempDir("dircheck");
    TakenPort taken;
    struct Case {
        const char* name;
        std::function<void(const std::string& data)> prepare;
        std::string listen;
        int exitCode;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"a fresh data folder", [](const std::string&) {}, "127.0.0.1:0", 0, "check passed"},
        {"the data folder is a file", [](const std::string& data) { std::ofstream(data) << "x"; },
         "127.0.0.1:0", 1, ""},
        {"the key pair is damaged",
         [](const std::string& data) {
             fs::create_directories(data);
             std::ofstream(data + "/directory-key.pem") << "not a key\n";
         },
         "127.0.0.1:0", 1, ""},
        {"the database cannot be opened",
         [](const std::string& data) {
             fs::create_directories(data + "/pelorin-directory.sqlite3");
         },
         "127.0.0.1:0", 1, "pelorin-directory.sqlite3"},
        {"the port is taken", [](const std::string&) {}, "127.0.0.1:" + std::to_string(taken.port),
         1, std::to_string(taken.port)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = tmp + "/data" + std::to_string(++n);
        c.prepare(data);
        ServiceProcess p(
            {ServiceBinary("pelorin-directory"), "--data", data, "--listen", c.listen, "--check"});
        const int st = p.waitExit(60000);
        ASSERT_NE(st, -1) << "still running: " << p.output();
        // Its output may still be on the way when it has ended: read it to its end.
        p.waitForLine("no such line", 10000);
        const std::string out = p.output();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.exitCode) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("check passed") != std::string::npos, c.exitCode == 0) << out;
        if (c.exitCode == 0) {
            // What a start makes, it made.
            EXPECT_TRUE(fs::exists(data + "/directory-pub.pem"));
            EXPECT_TRUE(fs::exists(data + "/pelorin-directory.sqlite3"));
        }
    }
    fs::remove_all(tmp);
}

}  // namespace
