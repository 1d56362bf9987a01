// The directory service as a real process on loopback: key exchange, registration of both
// sides, the push, polling on a fresh connection, release, reports, limits and bad input, with
// SQLite and with a PostgreSQL server of its own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <set>

#include "DirTestSupport.h"
#include "shared/PairingKey.h"

using namespace dirtest;

namespace {

// Backends the stateful tests run against.
enum class Backend { Sqlite, Postgres };

class ServiceFixture : public ::testing::TestWithParam<Backend> {
protected:
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() { pg_.reset(); }
    void SetUp() override {
        dir_ = makeTempDir("dir");
        if (GetParam() == Backend::Postgres) {
            if (!PgServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
            if (!pg_) pg_ = std::make_unique<PgServer>();
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::vector<std::string> dbArgs() const {
        if (GetParam() == Backend::Postgres) return {"--database", pg_->url()};
        return {};
    }
    std::unique_ptr<Service> startService(std::vector<std::string> extra = {},
                                          const std::string& sub = "a") {
        std::string d = dir_ + "/" + sub;
        fs::create_directories(d);
        for (auto& a : dbArgs()) extra.push_back(a);
        return std::make_unique<Service>(d, extra);
    }

    std::string dir_;
    static std::unique_ptr<PgServer> pg_;
};
std::unique_ptr<PgServer> ServiceFixture::pg_;

std::string backendName(const ::testing::TestParamInfo<Backend>& i) {
    return i.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
}

// Waits until the log has text; the service writes it as it happens.
bool logShows(Service& s, const std::string& text, int seconds = 60) {
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        if (s.log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

// The whole road of a session as both client sides walk it, plus who may see and change what.
TEST_P(ServiceFixture, SessionFlowPushPollReleaseAndReport) {
    auto svc = startService({"-v", "--repeater", "rep.example.net"});

    auto user = connectTo(*svc);
    std::string number = registerUser(*user);
    ASSERT_EQ(number.size(), 9u) << svc->log();

    auto admin = connectTo(*svc);
    admin->send(std::string(kAdmin) + ";2.2;;AA-BB-CC-00-11-22;L0600");
    auto a = admin->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 1), kAdmin);
    EXPECT_EQ(F(*a, 2), "OK");
    EXPECT_EQ(F(*a, 3), "rep.example.net");

    // Before anyone asks, a poll finds nothing.
    user->send(std::string(kPoll) + ";" + number);
    a = user->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 1), kPoll);
    EXPECT_EQ(F(*a, 2), "");

    admin->send(setRequest(number, "rep.example.net", "TopSecretRepKey42"));
    a = admin->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 1), kSet);
    EXPECT_EQ(F(*a, 2), "ID_OK");
    EXPECT_EQ(F(*a, 3), "2.2");

    // The user's open connection hears of it at once, without polling.
    a = user->recv();
    ASSERT_TRUE(a) << "no push";
    EXPECT_EQ(F(*a, 1), kPoll);
    EXPECT_EQ(F(*a, 2), "rep.example.net");
    EXPECT_EQ(F(*a, 4), kAdminKeyHex);
    // Who asks, for the user's consent: the admin's computer name and its address.
    EXPECT_EQ(F(*a, 5), "ADMIN-PC");
    EXPECT_EQ(F(*a, 6), "127.0.0.1");

    // A poll on a fresh connection from the same machine answers from stored state ...
    {
        auto again = connectTo(*svc);
        again->send(std::string(kPoll) + ";" + number);
        a = again->recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(F(*a, 2), "rep.example.net");
        EXPECT_EQ(F(*a, 4), kAdminKeyHex);
        EXPECT_EQ(F(*a, 5), "ADMIN-PC");
        EXPECT_EQ(F(*a, 6), "127.0.0.1");
    }
    // ... but another machine holding the number learns nothing and cannot release it.
    {
        auto other = connectTo(*svc, "127.0.0.2");
        other->send(std::string(kPoll) + ";" + number);
        a = other->recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(F(*a, 1), kPoll);
        EXPECT_EQ(F(*a, 2), "");
        other->send(std::string(kDel) + ";" + number);
        // Its report is empty: it asked for no session.
        other->send("GET_REPORT;0;0;pelorin_conn_log;");
        a = other->recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(F(*a, 2), "OK");
        EXPECT_EQ(a->find('\t' + number + ';'), std::string::npos);
    }
    admin->send(setRequest(number, "rep.example.net"));
    a = admin->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "ID_OK") << "a foreign release must not end the number";
    a = user->recv();  // the second push
    ASSERT_TRUE(a);

    // The admin's report: one row per ID_OK, in the body layout the client parses.
    admin->send("GET_REPORT;0;0;pelorin_conn_log;");
    a = admin->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 1), "GET_REPORT");
    EXPECT_EQ(F(*a, 2), "OK");
    size_t second = a->find(';', a->find(';') + 1);
    std::string body = a->substr(second + 1);
    std::vector<std::string> records;
    for (size_t p = 0, t; (t = body.find('\t', p)) != std::string::npos; p = t + 1)
        records.push_back(body.substr(p, t - p));
    auto end = std::find(records.begin(), records.end(), "FIELD_DEF_END");
    ASSERT_NE(end, records.end());
    std::vector<std::string> names;
    for (auto it = records.begin(); it != end; ++it) {
        EXPECT_FALSE(F(*it, 3).empty());
        names.push_back(F(*it, 2));
    }
    EXPECT_EQ(names.front(), "Number");
    ASSERT_NE(std::find(names.begin(), names.end(), "Start_Time"), names.end());
    std::vector<std::string> rows(end + 1, records.end());
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(F(";" + r, 1), number);
        EXPECT_EQ(F(";" + r, 3), "OFFICE-PC");
        std::string t = F(";" + r, 2);
        EXPECT_EQ(t.size(), 19u);
        EXPECT_EQ(t[4], '.');
        EXPECT_EQ(t[13], ':');
    }

    admin->send("GET_REPORT;0;0;no_such_report;");
    a = admin->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "NO");
    EXPECT_FALSE(F(*a, 3).empty());

    // The number is its user's: the admin that asked for the session cannot release it ...
    admin->send(std::string(kDel) + ";" + number);
    admin->send(setRequest(number, "rep.example.net"));
    a = admin->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "ID_OK") << "the admin released the user's number";
    a = user->recv();  // the third push
    ASSERT_TRUE(a);
    // ... its user can, from a new connection too; then it is gone.
    {
        auto later = connectTo(*svc);
        later->send(std::string(kDel) + ";" + number);
    }
    ASSERT_TRUE(logShows(*svc, "released " + number)) << svc->log();
    admin->send(setRequest(number, "rep.example.net"));
    a = admin->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "ID_BAD");

    EXPECT_EQ(svc->stop(), 0);
    EXPECT_EQ(svc->log().find("TopSecretRepKey42"), std::string::npos) << "repeater key logged";
}

// The rows of a GET_REPORT answer, each cut into its fields (number first).
std::vector<std::vector<std::string>> reportRows(Client& c) {
    c.send("GET_REPORT;0;0;pelorin_conn_log;");
    auto a = c.recv();
    std::vector<std::vector<std::string>> rows;
    if (!a || F(*a, 2) != "OK") return rows;
    size_t p = a->find("FIELD_DEF_END\t");
    if (p == std::string::npos) return rows;
    for (p += 14; p < a->size();) {
        size_t t = a->find('\t', p);
        if (t == std::string::npos) break;
        std::vector<std::string> f;
        for (int i = 1; i <= 8; i++) f.push_back(F(";" + a->substr(p, t - p), i));
        rows.push_back(f);
        p = t + 1;
    }
    return rows;
}

// Anyone may ask for a session on a number (the user side decides whom it lets in); with a
// pairing key every grant carries its own token for the repeater. A second asker, on the same
// address as the real admin but without its MAC, gets no hold on the number: it cannot release
// it, and its report does not show the user's address or computer name.
TEST_P(ServiceFixture, ASecondAskerNeitherReleasesNorReadsTheNumber) {
    const std::string keyFile = dir_ + "/pairing.key";
    std::ofstream(keyFile) << "the key both services share";
    service::PairingKey key;
    std::string error;
    ASSERT_TRUE(key.load(keyFile, error)) << error;
    auto svc = startService({"-v", "--repeater", "rep.example.net", "--pairing-key", keyFile});
    ASSERT_TRUE(logShows(*svc, "pairing tokens: key from")) << svc->log();
    EXPECT_EQ(svc->log().find("the key both services share"), std::string::npos);

    auto user = connectTo(*svc);
    const std::string number = registerUser(*user);
    ASSERT_EQ(number.size(), 9u) << svc->log();

    auto admin = connectTo(*svc);
    admin->send(std::string(kAdmin) + ";2.2;;AA-BB-CC-00-11-22;L0600");
    ASSERT_TRUE(admin->recv());
    auto stranger = connectTo(*svc);

    // Each grant: ID_OK with a token, the same token pushed to the user, valid at the repeater
    // for this number only.
    std::set<std::string> tokens;
    for (Client* asker : {admin.get(), stranger.get()}) {
        asker->send(setRequest(number, "rep.example.net", "",
                               asker == admin.get() ? "AA-BB-CC-00-11-22" : ""));
        auto a = asker->recv();
        ASSERT_TRUE(a);
        ASSERT_EQ(F(*a, 2), "ID_OK");
        const std::string token = F(*a, 4);
        auto pushed = user->recv();
        ASSERT_TRUE(pushed) << "no push";
        EXPECT_EQ(F(*pushed, 2), "rep.example.net");
        EXPECT_EQ(F(*pushed, 7), token);
        int64_t deadline = 0;
        const int64_t now = std::time(nullptr);
        EXPECT_EQ(key.check(number, token, now, deadline), service::PairingKey::Check::Valid);
        EXPECT_GT(deadline, now);
        EXPECT_EQ(key.check("100000000", token, now, deadline), service::PairingKey::Check::Forged);
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 2u) << "a token was handed out twice";

    stranger->send(std::string(kDel) + ";" + number);
    ASSERT_TRUE(logShows(*svc, "release of " + number + " by an admin refused")) << svc->log();
    // The stranger may have been last, but its poll learns nothing either.
    stranger->send(std::string(kPoll) + ";" + number);
    auto a = stranger->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "");

    const auto theirs = reportRows(*stranger);
    ASSERT_EQ(theirs.size(), 2u) << "rows of its address";
    for (const auto& r : theirs) {
        EXPECT_EQ(r[0], number);
        EXPECT_EQ(r[2], "") << "the user's computer name shown to a stranger";
        EXPECT_EQ(r[5], "") << "the user's address shown to a stranger";
    }
    const auto admins = reportRows(*admin);
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_EQ(admins[0][2], "OFFICE-PC");
    EXPECT_EQ(admins[0][5], "127.0.0.1");

    // Still the user's number: a new request for it is granted; its user releases it.
    admin->send(setRequest(number, "rep.example.net"));
    a = admin->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "ID_OK");
    user->send(std::string(kDel) + ";" + number);
    ASSERT_TRUE(logShows(*svc, "released " + number)) << svc->log();
    EXPECT_EQ(svc->stop(), 0);
}

// A database made before pairing tokens (without their column) is taken over at start: its
// numbers stay, and sessions on them get tokens.
TEST_P(ServiceFixture, ADatabaseFromBeforePairingTokensIsUpgraded) {
    const std::string now = std::to_string(std::time(nullptr));
    const std::vector<std::string> old = {
        "DROP TABLE IF EXISTS pelorin_ids",
        "CREATE TABLE pelorin_ids (number TEXT PRIMARY KEY, version TEXT NOT NULL,"
        " os TEXT NOT NULL, pc_name TEXT NOT NULL, address TEXT NOT NULL,"
        " created BIGINT NOT NULL, last_seen BIGINT NOT NULL, repeater TEXT NOT NULL DEFAULT '',"
        " admin_key TEXT NOT NULL DEFAULT '', admin_address TEXT NOT NULL DEFAULT '',"
        " admin_mac TEXT NOT NULL DEFAULT '')",
        "INSERT INTO pelorin_ids (number, version, os, pc_name, address, created, last_seen)"
        " VALUES ('123454321', '2.2', 'L0600', 'OLD-PC', '127.0.0.1', " +
            now + ", " + now + ")"};
    if (GetParam() == Backend::Postgres) {
        for (const std::string& q : old) ASSERT_TRUE(pg_->sql(q)) << q;
    } else {
        fs::create_directories(dir_ + "/a");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ + "/a/pelorin-directory.sqlite3").c_str(), &db), SQLITE_OK);
        for (const std::string& q : old)
            EXPECT_EQ(sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << q;
        sqlite3_close(db);
    }
    const std::string keyFile = dir_ + "/pairing.key";
    std::ofstream(keyFile) << "the key both services share";
    auto svc = startService({"--repeater", "rep.example.net", "--pairing-key", keyFile});

    auto admin = connectTo(*svc);
    admin->send(setRequest("123454321", "rep.example.net"));
    auto a = admin->recv();
    ASSERT_TRUE(a) << svc->log();
    ASSERT_EQ(F(*a, 2), "ID_OK") << svc->log();
    EXPECT_FALSE(F(*a, 4).empty());
    auto user = connectTo(*svc);
    user->send(std::string(kPoll) + ";123454321");
    auto p = user->recv();
    ASSERT_TRUE(p);
    EXPECT_EQ(F(*p, 2), "rep.example.net");
    EXPECT_EQ(F(*p, 7), F(*a, 4));
    EXPECT_EQ(svc->stop(), 0);
}

// Numbers come from a cryptographic generator: nine digits, distinct among live ones.
TEST_P(ServiceFixture, NumbersAreNineDigitsAndDistinct) {
    auto svc = startService();
    auto c = connectTo(*svc);
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string n = registerUser(*c);
        ASSERT_EQ(n.size(), 9u);
        EXPECT_NE(n[0], '0');
        EXPECT_TRUE(n.find_first_not_of("0123456789") == std::string::npos) << n;
        EXPECT_TRUE(seen.insert(n).second) << "number handed out twice: " << n;
    }
}

// A kill -9 right after the answers: every confirmed number and log row is still there.
TEST_P(ServiceFixture, KillNineLosesNothing) {
    auto svc = startService();
    std::vector<std::string> numbers;
    {
        auto user = connectTo(*svc);
        for (int i = 0; i < 40; ++i) numbers.push_back(registerUser(*user));
        auto admin = connectTo(*svc);
        for (int i = 0; i < 20; ++i) {
            admin->send(setRequest(numbers[i], "rep" + std::to_string(i) + ".example.net"));
            auto a = admin->recv();
            ASSERT_TRUE(a);
            ASSERT_EQ(F(*a, 2), "ID_OK");
        }
        svc->stop(SIGKILL);
    }
    svc->start();
    auto user = connectTo(*svc);
    for (int i = 0; i < 20; ++i) {
        user->send(std::string(kPoll) + ";" + numbers[i]);
        auto a = user->recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(F(*a, 2), "rep" + std::to_string(i) + ".example.net") << numbers[i];
    }
    auto admin = connectTo(*svc);
    for (int i = 20; i < 40; ++i) {
        admin->send(setRequest(numbers[i], "rep.example.net"));
        auto a = admin->recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(F(*a, 2), "ID_OK") << numbers[i] << " lost";
    }
    admin->send("GET_REPORT;0;0;pelorin_conn_log;");
    auto a = admin->recv();
    ASSERT_TRUE(a);
    for (const auto& n : numbers) EXPECT_NE(a->find('\t' + n + ';'), std::string::npos) << n;
}

// Long names with accented letters are cut at a character, not inside one (PostgreSQL would
// refuse half a UTF-8 sequence), and come back in the report as the client sent them.
TEST_P(ServiceFixture, LongAccentedNamesAreCutWhole) {
    auto svc = startService();
    auto user = connectTo(*svc);
    std::string pc = "G\u00e9pterem";             // 9 bytes: the cut at 64 falls inside a letter
    for (int i = 0; i < 40; ++i) pc += "\u0151";  // two bytes each
    user->send(std::string(kUser) + ";2.2;L0600;" + pc);
    auto a = user->recv();
    ASSERT_TRUE(a);
    ASSERT_EQ(F(*a, 2), "OK") << svc->log();
    std::string number = F(*a, 3);
    auto admin = connectTo(*svc);
    admin->send(setRequest(number, "rep.example.net"));
    a = admin->recv();
    ASSERT_TRUE(a);
    ASSERT_EQ(F(*a, 2), "ID_OK") << svc->log();
    admin->send("GET_REPORT;0;0;pelorin_conn_log;");
    a = admin->recv();
    ASSERT_TRUE(a);
    size_t row = a->find('\t' + number + ';');
    ASSERT_NE(row, std::string::npos);
    std::string got = F(";" + a->substr(row + 1, a->find('\t', row + 1) - row - 1), 3);
    EXPECT_GE(got.size(), 60u);
    EXPECT_LE(got.size(), 64u);
    EXPECT_EQ(pc.compare(0, got.size(), got), 0) << got;
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceFixture,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

// Two instances on one PostgreSQL database: the user on one, the admin on the other.
TEST(DirectoryServicePostgres, PushCrossesBetweenInstances) {
    if (!PgServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
    PgServer pg;
    std::string dir = makeTempDir("dir2");
    // One key pair for both, as clients know one public key.
    Service a(dir, {"--database", pg.url(), "--repeater", "rep.example.net"});
    Service b(dir, {"--database", pg.url(), "--repeater", "rep.example.net"});
    ASSERT_EQ(a.publicKey(), b.publicKey());

    auto user = connectTo(a);
    std::string number = registerUser(*user);
    ASSERT_EQ(number.size(), 9u);

    auto admin = connectTo(b);
    admin->send(setRequest(number, "rep.example.net"));
    auto ans = admin->recv();
    ASSERT_TRUE(ans);
    EXPECT_EQ(F(*ans, 2), "ID_OK");

    ans = user->recv();
    ASSERT_TRUE(ans) << "the push did not cross:\n" << a.log() << b.log();
    EXPECT_EQ(F(*ans, 1), kPoll);
    EXPECT_EQ(F(*ans, 2), "rep.example.net");
    EXPECT_EQ(F(*ans, 4), kAdminKeyHex);

    // And the reverse: a user that polls on instance b from its registered address.
    auto poll = connectTo(b);
    poll->send(std::string(kPoll) + ";" + number);
    ans = poll->recv();
    ASSERT_TRUE(ans);
    EXPECT_EQ(F(*ans, 2), "rep.example.net");

    EXPECT_EQ(a.stop(), 0) << a.log();
    EXPECT_EQ(b.stop(), 0) << b.log();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

class DirectoryService : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir("dir"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

// The key pair is made once: private key for the owner only, public key as a
// SubjectPublicKeyInfo PEM the client loads; a restart keeps it.
TEST_F(DirectoryService, KeyPairMadeOnceWithOwnerOnlyPrivateKey) {
    std::string pub;
    {
        Service s(dir_);
        struct stat st {};
        ASSERT_EQ(::stat((dir_ + "/directory-key.pem").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat((dir_ + "/directory-pub.pem").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 044u);
        pub = s.publicKey();
        EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
        RsaKey rsa;
        rsa.loadPublicKeyPem(pub, 2);
        ASSERT_NE(rsa.publicKey(), nullptr);
        EXPECT_EQ(EVP_PKEY_get_bits(rsa.publicKey()), 2048);
        EXPECT_EQ(s.stop(), 0);
    }
    Service again(dir_);
    EXPECT_EQ(again.publicKey(), pub);
}

// Versions are compared as the client compares them.
TEST_F(DirectoryService, OldVersionsAreTurnedAway) {
    Service s(dir_, {"--min-version", "1.14"});
    struct Case {
        const char* version;
        bool ok;
    } cases[] = {{"2.2", true}, {"1.14", true}, {"1.9", false}, {"1.14.2", false}, {"", false}};
    auto c = connectTo(s);
    for (const Case& k : cases) {
        c->send(std::string(kUser) + ";" + k.version + ";L0600;PC");
        auto a = c->recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(F(*a, 2), k.ok ? "OK" : "NOT_GOOD_VERSION") << k.version;
        c->send(std::string(kAdmin) + ";" + k.version + ";;00-11-22-33-44-55;L0600");
        a = c->recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(F(*a, 1), kAdmin);
        EXPECT_EQ(F(*a, 2), k.ok ? "OK" : "NOT_GOOD_VERSION") << k.version;
    }
}

// Guessing numbers is slowed per source address; other addresses are not affected.
TEST_F(DirectoryService, UnknownNumbersAreRateLimitedPerAddress) {
    Service s(dir_, {"--repeater", "rep.example.net"});
    auto user = connectTo(s);
    std::string number = registerUser(*user);
    ASSERT_EQ(number.size(), 9u);

    auto guesser = connectTo(s, "127.0.0.3");
    for (int i = 0; i < 10; ++i) {
        guesser->send(setRequest(std::to_string(100000000 + i), "rep.example.net"));
        auto a = guesser->recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(F(*a, 2), "ID_BAD");
    }
    guesser->send(setRequest(number, "rep.example.net"));
    auto a = guesser->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "ID_BAD") << "the guesser is not slowed down";

    auto admin = connectTo(s, "127.0.0.4");
    admin->send(setRequest(number, "rep.example.net"));
    a = admin->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "ID_OK");
}

// Garbage, half lines, an 11 MiB line, floods of lines and of connections: the service drops
// what it must and keeps serving everyone else.
TEST_F(DirectoryService, BadInputNeverStopsServingOthers) {
    Service s(dir_, {"--max-per-address", "50"});

    Client garbage(s.port());
    garbage.sendRaw(std::string("\x01\x02\xff garbage without any sense\n", 30));
    Client half(s.port());
    half.sendRaw(",12,34,56");  // never ends

    // A line enciphered with the wrong key is dropped; the connection goes on.
    auto keyed = connectTo(s);
    keyed->sendWithKey("wrongkey", std::string(kUser) + ";2.2;L0600;PC");
    keyed->send(std::string(kUser) + ";2.2;L0600;PC");
    auto a = keyed->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "OK");

    // Before the key exchange only SESSION_KEY counts; a bad one is dropped.
    Client badKey(s.port());
    badKey.sendWithKey("", "SESSION_KEY;AAAA");

    // Over 10 MiB without a line end: the connection is dropped.
    Client huge(s.port());
    std::thread big([&] { huge.sendRaw("," + std::string(11 << 20, '7')); });

    // A flood of undecipherable lines ends in a disconnect.
    Client flood(s.port());
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += ",1,2,3,4,5,6,7,8,9\r\n";
    flood.sendRaw(lines);

    // Connections beyond the per-address limit are turned away at once.
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 120; ++i) many.push_back(std::make_unique<Client>(s.port(), "127.0.0.5"));
    int refused = 0;
    std::vector<bool> gone(many.size());
    auto until = Clock::now() + std::chrono::seconds(60);
    while (refused < 70 && Clock::now() < until)
        for (size_t i = 0; i < many.size(); ++i)
            if (!gone[i] && many[i]->closedByPeer(1)) gone[i] = true, ++refused;
    EXPECT_EQ(refused, 70);

    // Meanwhile a normal client from elsewhere is served.
    auto good = connectTo(s, "127.0.0.6");
    EXPECT_EQ(registerUser(*good).size(), 9u);

    EXPECT_TRUE(huge.closedByPeer(60000)) << "11 MiB line not dropped";
    big.join();
    EXPECT_TRUE(flood.closedByPeer(60000)) << "line flood not dropped";
    EXPECT_TRUE(s.running());
    auto after = connectTo(s);
    EXPECT_EQ(registerUser(*after).size(), 9u);
    EXPECT_EQ(s.stop(), 0);
}

// Silent connections are dropped after the idle time; the service goes on.
TEST_F(DirectoryService, IdleConnectionsAreDropped) {
    Service s(dir_, {"--idle-timeout", "1"});
    auto quiet = connectTo(s);
    EXPECT_TRUE(quiet->closedByPeer(60000));
    auto next = connectTo(s);
    EXPECT_EQ(registerUser(*next).size(), 9u);
}

// Without --listen the service takes port 5555 on IPv4 and IPv6 alike, where the client's
// built-in addresses 127.0.0.1 and ::1 find it.
TEST_F(DirectoryService, DefaultPortServesIpv4AndIpv6) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports by exit code: 0 served, 1 failed, 77 no private network here.
        if (!enterPrivateNetwork()) ::_exit(77);
        int rc = 1;
        std::unique_ptr<Service> svc;
        try {
            svc = std::make_unique<Service>(dir_, std::vector<std::string>{}, "");
            Service& s = *svc;
            auto v4 = std::make_unique<Client>(5555);
            v4->handshake(s.publicKey());
            bool ok = registerUser(*v4).size() == 9;
            bool v6ok = true;
            if (std::filesystem::exists("/proc/net/if_inet6")) {
                auto v6 = std::make_unique<Client>(5555, "", "::1");
                v6->handshake(s.publicKey());
                v6ok = registerUser(*v6).size() == 9;
            }
            if (ok && v6ok && s.stop() == 0) rc = 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n%s", e.what(), svc ? svc->log().c_str() : "");
        }
        ::_exit(rc);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private network namespace available";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// A flood of registrations from one address runs dry after its bucket; other addresses, and
// the flooding connection's other requests, are served as before; the bucket fills again.
TEST_F(DirectoryService, RegistrationsAreLimitedPerAddress) {
    Service s(dir_, {"--registration-limit", "5/4"});  // one more every 15 s
    auto flood = connectTo(s, "127.0.0.5");
    std::set<std::string> numbers;
    for (int i = 0; i < 5; ++i) {
        std::string n = registerUser(*flood);
        ASSERT_EQ(n.size(), 9u) << "registration " << i << " refused";
        numbers.insert(n);
    }
    EXPECT_EQ(numbers.size(), 5u);
    // A second connection from the same address shares the bucket.
    auto more = connectTo(s, "127.0.0.5");
    for (auto* c : {flood.get(), more.get()}) {
        c->send(std::string(kUser) + ";2.2;L0600;OFFICE-PC");
        auto a = c->recv();
        ASSERT_TRUE(a);
        EXPECT_EQ(F(*a, 1), kUser);
        EXPECT_EQ(F(*a, 2), "BUSY");
        EXPECT_EQ(F(*a, 3), "");
    }
    // Still connected, and its numbers still work.
    flood->send(std::string(kPoll) + ";" + *numbers.begin());
    auto a = flood->recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 1), kPoll);

    auto office = connectTo(s, "127.0.0.6");
    EXPECT_EQ(registerUser(*office).size(), 9u);

    std::string later;
    auto until = Clock::now() + std::chrono::seconds(90);
    while (later.empty() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        later = registerUser(*flood);
    }
    EXPECT_EQ(later.size(), 9u) << "the bucket never filled again";
    EXPECT_EQ(s.stop(), 0);
}

// Two instances: announcements sent while an instance's listener is away are not lost. During
// the gap its polls read the database; once it listens again it pushes what it missed. A
// release on one instance also ends the number on the other at once.
TEST(DirectoryServicePostgres, ListenerGapLosesNoSession) {
    if (!PgServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
    PgServer pg;
    std::string dir = makeTempDir("dir2");
    Service a(dir, {"-v", "--database", pg.url(), "--repeater", "rep.example.net"});
    Service b(dir, {"-v", "--database", pg.url(), "--repeater", "rep.example.net"});

    auto user = connectTo(a);
    std::string number = registerUser(*user);
    ASSERT_EQ(number.size(), 9u);
    // Known to a's memory now, with no session.
    user->send(std::string(kPoll) + ";" + number);
    auto ans = user->recv();
    ASSERT_TRUE(ans);
    EXPECT_EQ(F(*ans, 2), "");

    // Cut both listeners off and keep them off: the database takes no new connections (the
    // pools' connections stay).
    ASSERT_TRUE(pg.sql("ALTER DATABASE postgres ALLOW_CONNECTIONS false", "template1"));
    ASSERT_TRUE(
        pg.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
               " WHERE application_name = 'pelorin-directory-listener'",
               "template1"));
    ASSERT_TRUE(logShows(a, "push listener lost")) << a.log();

    auto admin = connectTo(b);
    admin->send(setRequest(number, "rep.example.net"));
    ans = admin->recv();
    ASSERT_TRUE(ans);
    ASSERT_EQ(F(*ans, 2), "ID_OK");

    // a heard nothing, yet a poll there reads the stored session.
    {
        auto poll = connectTo(a);
        poll->send(std::string(kPoll) + ";" + number);
        ans = poll->recv();
        ASSERT_TRUE(ans);
        EXPECT_EQ(F(*ans, 2), "rep.example.net") << "a poll answered from a stale copy";
    }

    ASSERT_TRUE(pg.sql("ALTER DATABASE postgres ALLOW_CONNECTIONS true", "template1"));
    ans = user->recv(60000);
    ASSERT_TRUE(ans) << "the session announced in the gap never reached the user:\n" << a.log();
    EXPECT_EQ(F(*ans, 1), kPoll);
    EXPECT_EQ(F(*ans, 2), "rep.example.net");
    EXPECT_EQ(F(*ans, 4), kAdminKeyHex);

    // The user releases the number on b; a stops answering with it at once.
    ASSERT_TRUE(logShows(b, "announcements arrive again")) << b.log();
    auto userOnB = connectTo(b);
    userOnB->send(std::string(kDel) + ";" + number);
    ASSERT_TRUE(logShows(b, "released " + number));
    auto until = Clock::now() + std::chrono::seconds(20);
    std::string seen = "rep.example.net";
    while (!seen.empty() && Clock::now() < until) {
        auto poll = connectTo(a);
        poll->send(std::string(kPoll) + ";" + number);
        ans = poll->recv();
        ASSERT_TRUE(ans);
        seen = F(*ans, 2);
        if (!seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(seen, "") << "a still answers with a released number";

    EXPECT_EQ(a.stop(), 0) << a.log();
    EXPECT_EQ(b.stop(), 0) << b.log();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// PostgreSQL restarts under a running service: requests during the outage fail without
// harm, and afterwards the numbers made before resolve and new ones are handed out.
TEST(DirectoryServicePostgres, ServiceRidesOutDatabaseRestart) {
    if (!PgServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
    PgServer pg;
    std::string dir = makeTempDir("dir3");
    Service s(dir, {"--database", pg.url(), "--repeater", "rep.example.net"});
    auto user = connectTo(s);
    std::string number = registerUser(*user);
    ASSERT_EQ(number.size(), 9u);

    pg.stop();
    {
        // Nothing can be stored now: the connection is closed, the service stays.
        auto c = connectTo(s);
        c->send(std::string(kUser) + ";2.2;L0600;OFFICE-PC");
        EXPECT_TRUE(c->closedByPeer(60000));
        EXPECT_TRUE(s.running());
    }
    pg.start();

    // Each database connection finds its loss on first use, connects again and runs the
    // statement there: the first requests after the restart are answered.
    {
        auto admin = connectTo(s);
        admin->send(setRequest(number, "rep.example.net"));
        auto a = admin->recv(60000);
        ASSERT_TRUE(a) << s.log();
        EXPECT_EQ(F(*a, 2), "ID_OK");
    }
    for (int i = 0; i < 20; ++i) {
        auto c = connectTo(s);
        EXPECT_EQ(registerUser(*c).size(), 9u) << s.log();
    }
    // The user's open connection was served all along: the push comes.
    auto a = user->recv(30000);
    ASSERT_TRUE(a);
    EXPECT_EQ(F(*a, 2), "rep.example.net");
    EXPECT_TRUE(logShows(s, "push listener lost"));
    EXPECT_EQ(s.stop(), 0) << s.log();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
