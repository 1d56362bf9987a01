// The application itself, as `pelorin` without a subcommand starts it: settings, log, the
// directory's key and the main window of each role, registering with a real directory service.
// The user side's number resolves for an admin, and the admin's request reaches the user side.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "services/directory/DirTestSupport.h"
#include "support/ServiceProcess.h"
#include "support/XvfbScreen.h"

namespace {

namespace fs = std::filesystem;
using namespace dirtest;

// The application in a home folder of its own, drawing offscreen, logging to stderr (-vv); the
// X display it would serve on the user side is display.
std::unique_ptr<ServiceProcess> StartApp(
    const std::string& home, const std::string& role, const Service& svc,
    const std::string& display,
    const std::string& program = std::string(PELORIN_BINARY_DIR) + "/bin/pelorin") {
    fs::create_directories(home + "/run");
    fs::permissions(home + "/run", fs::perms::owner_all);
    return std::make_unique<ServiceProcess>(std::vector<std::string>{
        "/usr/bin/env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_RUNTIME_DIR=" + home + "/run", "QT_QPA_PLATFORM=offscreen", "DISPLAY=" + display,
        program, role, "--directory", "127.0.0.1:" + std::to_string(svc.port()), "--directory-key",
        svc.dataDir() + "/directory-pub.pem", "-vv"});
}

TEST(Application, BothRolesRegisterAndTheAdminsRequestReachesTheUser) {
    const std::string tmp = makeTempDir("app");
    fs::create_directories(tmp + "/svc");
    Service svc(tmp + "/svc");
    XvfbScreen x(64, 48);

    auto admin = StartApp(tmp + "/admin", "--admin-side", svc, x.display);
    auto user = StartApp(tmp + "/user", "--user-side", svc, x.display);
    EXPECT_FALSE(admin->waitForLine("comm_in PELORIN_ADMIN_CONNECT_REQ;OK", 60000).empty())
        << admin->output();
    std::string line = user->waitForLine("comm_in PELORIN_USER_CONNECT_REQ;OK", 60000);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(";OK;([0-9]{9})\\b"))) << user->output();
    const std::string number = m[1];

    // An admin of our own asks for that number: it is live, and the user side hears of it.
    Client a(svc.port());
    a.handshake(svc.publicKey());
    a.send("PELORIN_ADMIN_CONNECT_REQ;2.2;;AA-BB-CC-00-11-22;L0600");
    ASSERT_TRUE(a.recv());
    a.send("PELORIN_ADMIN_REPEATER_SET;" + number +
           ";127.0.0.1;;AA-BB-CC-00-11-22;L0600;30820122300D06092A864886F70D0101;;ADMIN-PC");
    auto answer = a.recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(F(*answer, 2), "ID_OK") << svc.log();
    EXPECT_FALSE(user->waitForLine("comm_in PELORIN_USER_REPEATER_REQ;127.0.0.1", 60000).empty())
        << user->output();

    // Each role keeps its log in its own Documents folder.
    for (const char* role : {"admin", "user"}) {
        const fs::path log = fs::path(tmp) / role / "Documents/Zarnovette/pelorin.log";
        EXPECT_NE(readText(log.string()).find("start, " + std::string(role) + " side"),
                  std::string::npos)
            << role;
    }
    admin->terminate();
    user->terminate();
    fs::remove_all(tmp);
}

// The user side's window with no companion beside the program: it says so and what to do, and
// never asks the directory for a number.
TEST(Application, AUserSideThatCannotServeAsksForNoNumber) {
    const std::string tmp = makeTempDir("app");
    fs::create_directories(tmp + "/svc");
    fs::create_directories(tmp + "/lonely");
    fs::copy_file(std::string(PELORIN_BINARY_DIR) + "/bin/pelorin", tmp + "/lonely/pelorin");
    Service svc(tmp + "/svc");
    XvfbScreen x(64, 48);

    auto user = StartApp(tmp + "/user", "--user-side", svc, x.display, tmp + "/lonely/pelorin");
    const std::string line = user->waitForLine("cannot serve:", 60000);
    EXPECT_NE(line.find("companion " + tmp + "/lonely/pelorin-companion: it is not installed"),
              std::string::npos)
        << user->output();
    // The check stands where the first tick would register; nothing else asks for a number.
    user->terminate();
    EXPECT_EQ(user->output().find("PELORIN_USER_CONNECT_REQ"), std::string::npos) << user->output();
    fs::remove_all(tmp);
}

}  // namespace
