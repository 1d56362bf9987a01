/*
 * Runs both sides of the connect-by-ID flow over a DirectoryLink. The admin side
 * (requestSessionById) sends a connect line, picks and tests a repeater, then registers the
 * partner's number with its public key and hands back the partner version and pairing token. The
 * user side (runShare) gets a connection number, polls for repeater answers, asks the person for
 * consent, and starts the desktop server (or a refusal) through the ServerLauncher, relaying a
 * terminal chat while a session runs. Both sides wait through waitAnswer, which polls the link
 * every 20 ms and pumps Qt events in between.
 */
#include "directory/IdFlows.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include "common/TimingMarks.h"
#include "directory/CompanionChat.h"
#include "directory/IdFlowRules.h"
#include "directory/PartnerRequests.h"
#include "directory/ServerLauncher.h"
#include "directory/proto/DirectoryProto.h"
#include "rfb/RepeaterBlock.h"
#include "viewer/core/Clock.h"

namespace {

using Steady = std::chrono::steady_clock;

// Waits for an answer whose first field is keyword; other answers are dropped.
bool waitAnswer(DirectoryLink& link, const std::string& keyword, int timeoutMs,
                std::string fields[7], const std::atomic<bool>* stop = nullptr) {
    // The whole wait is bounded by one deadline; a stop flag or a dropped link ends it early with
    // false.
    const auto end = Steady::now() + std::chrono::milliseconds(timeoutMs);
    bool written = false;
    while (Steady::now() < end) {
        if (stop && *stop) return false;
        const std::string p = link.receive();
        // Answers with another first field are discarded, not kept, so an unrelated answer that
        // arrives here is lost to later waits.
        if (!p.empty() && dirproto::splitField(p, ';', 1) == keyword) {
            // fields[0] is left untouched and fields[1] is the keyword itself; the caller's array
            // needs seven slots.
            for (int n = 1; n <= 6; n++) fields[n] = dirproto::splitField(p, ';', n);
            return true;
        }
        // While idle, the pending line is flushed without waiting until flush reports it written;
        // only after that does a dropped connection end the wait.
        if (p.empty()) {
            // Once our line is out, a connection that goes down brings no answer any more (the
            // service closes on a session key it cannot read).
            if (!written)
                written = link.flush(0);
            else if (!link.connected())
                return false;
            // Events are pumped only when a Qt application exists, so the wait also works without
            // one.
            if (QCoreApplication::instance()) QCoreApplication::processEvents();
            QThread::msleep(20);
        }
    }
    return false;
}

const char* kVersionTooOld = "Sorry, your version is old. Please download a newer version.";
const char* kNoAnswer = "The directory service does not answer.";

}  // namespace

// Counts ticks: true on every 20th of the first 180 (nine polls), then silent for ticks 181 to
// 480; at 481 the counter is set back to 180 and true is returned, so later polls come every 301
// ticks. runShare sets the counter to 0 after a session to bring back the fast polls.
bool userPollDue(int& counter) {
    counter++;
    if (counter <= 480) return counter % 20 == 0 && counter <= 180;
    counter = 180;
    return true;
}

bool requestSessionById(DirectoryLink& link, const AdminIdRequest& r, AdminIdResult& out,
                        std::string& error) {
    // The number is checked before any network traffic; the error is the English length text.
    if (!isConnectionNumber(r.number)) {
        error = textsFor("EN").lengthError.toStdString();
        return false;
    }
    const char* kNoKey = "Error! The client authentication key could not be made.";
    // A key that is made later through pubKeyHexLater is allowed; only when neither is given does
    // it fail here.
    if (r.pubKeyHex.empty() && !r.pubKeyHexLater) {
        error = kNoKey;
        return false;
    }
    link.chooseServerIfNeeded();
    link.send(adminConnectLine(r.macAddress, r.osVersion), true);
    std::string fields[7];
    if (!waitAnswer(link, "PELORIN_ADMIN_CONNECT_REQ", r.answerTimeoutMs, fields, r.giveUp)) {
        error = kNoAnswer;
        return false;
    }
    if (fields[2] == "NOT_GOOD_VERSION") {
        error = kVersionTooOld;
        return false;
    }
    timingMark("admin: directory answered the connect");
    // The service's repeater is kept only from an OK answer whose host passes the host check.
    if (fields[2] == "OK" && isRepeaterHost(fields[3])) out.serviceRepeater = fields[3];
    // The IPv6 flag defaults to the link's own; a successful test of the admin's repeater replaces
    // it.
    out.repeaterIpv6 = link.usesIpv6();
    std::string key;
    bool ipv6 = false;
    // With ownRepeaterOnly the admin's repeater is taken untested here and with its key; otherwise
    // it is taken only if given and reachable, and the fallback is the service's repeater with an
    // empty key.
    if (r.ownRepeaterOnly || (!r.ownRepeater.empty() && link.testRepeater(r.ownRepeater, ipv6))) {
        if (!r.ownRepeaterOnly) out.repeaterIpv6 = ipv6;
        out.repeater = r.ownRepeater;
        key = r.ownRepeaterKey;
    } else {
        out.repeater = out.serviceRepeater;
    }
    // Empty when ownRepeaterOnly has no repeater, or when the service sent none that passed the
    // check.
    if (out.repeater.empty()) {
        error = "Error! The repeater is missing. (network problem?)";
        return false;
    }
    // A repeater that cannot be reached is said before the partner is bothered.
    bool reachedOverIpv6 = false;
    if (!link.testRepeater(out.repeater, reachedOverIpv6)) {
        error = "The repeater " + out.repeater + " does not answer on port " +
                std::to_string(kRepeaterViewerPort) + ": it is down, or a firewall is in the way.";
        return false;
    }
    timingMark("admin: repeater tested");
    // The later key callback runs only here, after both network round trips and the repeater test.
    const std::string pubKeyHex = r.pubKeyHex.empty() ? r.pubKeyHexLater() : r.pubKeyHex;
    if (pubKeyHex.empty()) {
        error = kNoKey;
        return false;
    }
    link.send(adminRepeaterSetLine(r.number, out.repeater, r.macAddress, r.osVersion, pubKeyHex,
                                   key, r.computerName),
              true);
    if (!waitAnswer(link, "PELORIN_ADMIN_REPEATER_SET", r.answerTimeoutMs, fields, r.giveUp)) {
        error = kNoAnswer;
        return false;
    }
    // Any answer other than ID_OK, such as a number the service does not know, is reported as an
    // invalid ID.
    if (fields[2] != "ID_OK") {
        error = "Sorry, this connection ID is invalid.";
        return false;
    }
    out.partnerVersion = fields[3];
    out.pairingToken = fields[4];
    // An empty token is accepted; only a non-empty one must pass isPairingToken.
    if (!out.pairingToken.empty() && !isPairingToken(out.pairingToken)) {
        error = textsFor("EN").badPairingToken.toStdString();
        return false;
    }
    // The viewer goes to the repeater on its own; the directory is not needed meanwhile.
    link.disconnect();
    return true;
}

// Reads bytes from the descriptor in 50 ms polls until a full line answers, the deadline passes or
// stop is set. End of input, a read error, a timeout, a stop and a missing input all give
// NoAnswer, as does every call on Windows.
Consent askConsent(int inputFd, const std::string& question, Clock& clock, int timeoutMs,
                   std::ostream& out, const std::atomic<bool>& stop) {
    out << question << " [y/n] " << std::flush;
#ifndef _WIN32
    // kChatInputTerminal means standard input, but only when it is a terminal.
    if (inputFd == kChatInputTerminal) inputFd = isatty(0) ? 0 : -1;
    if (inputFd < 0) return Consent::NoAnswer;
    const auto deadline = clock.now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (!stop && clock.now() < deadline) {
        pollfd p{inputFd, POLLIN, 0};
        // A poll timeout or error both count as no input yet.
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        if (::read(inputFd, &c, 1) != 1) return Consent::NoAnswer;
        if (c != '\n') {
            // Input is lower-cased and capped at 64 bytes; the rest of a longer line is dropped.
            if (line.size() < 64) line += char(std::tolower(static_cast<unsigned char>(c)));
            continue;
        }
        while (!line.empty() && uint8_t(line.back()) <= ' ') line.pop_back();
        if (line == "y" || line == "yes") return Consent::Allow;
        if (line == "n" || line == "no") return Consent::Deny;
        // Any other answer asks again; the deadline does not restart.
        line.clear();
        out << "Please answer y or n: " << std::flush;
    }
#else
    (void)inputFd, (void)clock, (void)timeoutMs, (void)stop;
#endif
    return Consent::NoAnswer;
}

namespace {

// The person's question for a request: who asks, as the directory service saw them.
std::string consentQuestion(const std::string& pcName, const std::string& address) {
    // What the service sends goes to a terminal: no control characters, a name's length.
    auto shown = [](const std::string& field) {
        // Each field is cleaned with cleanField and cut to 64 characters; an empty result shows as
        // "(unknown)".
        const QString v = QString::fromStdString(dirproto::cleanField(field)).left(64);
        return v.isEmpty() ? QStringLiteral("(unknown)") : v;
    };
    return textsFor("EN").consentQuestion.arg(shown(pcName), shown(address)).toStdString();
}

// The chat of a share without a window: the admin's lines on out, the person's typed lines
// back to the admin, while the session runs.
class ShareChat {
public:
    // Every connection uses ctx_ as its context, so all of them end when this object is destroyed
    // and the lambdas never outlive this.
    ShareChat(CompanionChat& chat, std::ostream& out, int inputFd) : chat_(chat), out_(out) {
        QObject::connect(&chat, &CompanionChat::chatOpened, &ctx_, [this] {
            out_ << "The administrator opened the chat. Type a line and press Enter to answer."
                 << std::endl;
        });
        QObject::connect(&chat, &CompanionChat::lineReceived, &ctx_, [this](const QString& t) {
            out_ << chatLine(chat_.remoteName(20), t.toStdString()) << std::endl;
        });
        QObject::connect(&chat, &CompanionChat::chatClosedByPeer, &ctx_,
                         [this] { out_ << "The administrator closed the chat." << std::endl; });
#ifndef _WIN32
        // Same terminal rule as askConsent: standard input only if it is a terminal, otherwise no
        // chat input.
        if (inputFd == kChatInputTerminal) inputFd = isatty(0) ? 0 : -1;
        if (inputFd >= 0) {
            fd_ = inputFd;
            notifier_ = std::make_unique<QSocketNotifier>(inputFd, QSocketNotifier::Read);
            QObject::connect(notifier_.get(), &QSocketNotifier::activated, &ctx_,
                             [this] { readInput(); });
        }
#else
        (void)inputFd;
#endif
    }

private:
    // "<" + upper-cased name + ">: " + text, as the chat window writes a line.
    static std::string chatLine(std::string who, const std::string& text) {
        // Only ASCII letters are upper-cased; other bytes pass unchanged.
        for (char& c : who)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        return "<" + who + ">: " + text;
    }
    void readInput() {
#ifndef _WIN32
        char buf[4096];
        // A read may hold part of a line or several lines; the rest waits in line_.
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            // Without this the notifier would keep firing on a descriptor at end of input.
            notifier_->setEnabled(false);  // end of input: nothing more to answer with
            return;
        }
        line_.append(buf, size_t(n));
        size_t nl;
        // Each complete line is sent without its newline; an incomplete tail stays buffered.
        while ((nl = line_.find('\n')) != std::string::npos) {
            send(line_.substr(0, nl));
            line_.erase(0, nl + 1);
        }
        // A line longer than any chat message goes as it is.
        if (line_.size() > 16 * 1024) {
            send(line_);
            line_.clear();
        }
#endif
    }
    void send(std::string text) {
        // Bytes up to and including the blank are trimmed from both ends.
        size_t b = 0, e = text.size();
        while (b < e && uint8_t(text[b]) <= ' ') b++;
        while (e > b && uint8_t(text[e - 1]) <= ' ') e--;
        text = text.substr(b, e - b);
        // Empty lines and lines written while the chat is not allowed are dropped, not queued.
        if (text.empty() || !chat_.chatAllowed()) return;
        // The chat is opened once, before the first line this object sends.
        if (!opened_) chat_.writeOpenChat();
        opened_ = true;
        chat_.writeChatMessage(text + "\n");
    }

    CompanionChat& chat_;
    std::ostream& out_;
    // The context object that owns the signal connections.
    QObject ctx_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::string line_;
    bool opened_ = false;
};
}  // namespace

// Returns 1 when no usable number is obtained, or when the last session's server ended on its own
// with a non-zero code; otherwise 0.
int runShare(DirectoryLink& link, ServerLauncher& launcher, const ShareOptions& o,
             std::ostream& out, std::ostream& err, const std::atomic<bool>& stop) {
    link.chooseServerIfNeeded();
    link.send(userConnectLine(o.osVersion, o.computerName), true);
    std::string fields[7];
    if (!waitAnswer(link, "PELORIN_USER_CONNECT_REQ", o.answerTimeoutMs, fields, &stop)) {
        // A failure caused by stop prints nothing.
        if (!stop) err << kNoAnswer << "\n";
        return 1;
    }
    if (fields[2] == "NOT_GOOD_VERSION") {
        err << kVersionTooOld << "\n";
        return 1;
    }
    if (fields[2] != "OK" || !isConnectionNumber(fields[3])) {
        err << "The directory service gave no valid connection number.\n";
        return 1;
    }
    const std::string number = fields[3];
    // The number is printed alone on its own line before anything else goes to out.
    out << number << "\n" << std::flush;
    // The password the next session asks for: a lasting one, or a new one for each session.
    auto newPassword = [&] {
        if (!o.oneTimePassword) {
            launcher.setSessionPassword(o.sessionPassword);
            return;
        }
        launcher.setSessionPassword(makeSessionPassword());
        out << "Session password: " << launcher.sessionPassword() << "\n" << std::flush;
    };
    newPassword();
    // Gives the number back to the service and flushes the line; called on both normal exits after
    // the number was obtained.
    auto release = [&] {
        link.send(idDelLine(number), true);
        link.flush(5000);
    };

    // Whether the one who asks may in: the person's answer, or --accept.
    auto allowed = [&](const std::string& pcName, const std::string& address) {
        const std::string question = consentQuestion(pcName, address);
        if (o.accept) {
            out << question << " Allowed without asking (--accept).\n" << std::flush;
            return true;
        }
        return askConsent(o.consentInputFd, question, o.clock ? *o.clock : Clock::system(),
                          kConsentTimeoutMs, out, stop) == Consent::Allow;
    };
    PartnerRequests requests;
    // A dropped connection is reported to the request tracker before the poll, and pollSent is
    // told only when send accepts the line.
    auto poll = [&] {
        if (!link.connected()) requests.connectionDropped();
        if (link.send(userRepeaterLine(number), true)) requests.pollSent();
    };
    int served = 0;
    bool announce = false;  // say we wait again once the service answers
    bool newPasswordDue = false;
    int counter = 0;
    auto nextTick = Steady::now() + std::chrono::milliseconds(o.tickMs);
    while (!stop) {
        // A repeater answer for our waiting number, to a poll or sent unasked.
        const std::string p = link.receive();
        // Only repeater answers are handled here; any other line is dropped.
        if (!p.empty() && dirproto::splitField(p, ';', 1) == "PELORIN_USER_REPEATER_REQ") {
            if (announce) {
                // The service has heard from us again: an admin who asks now reaches us.
                out << "The session ended. Waiting for the next one under " << number << ".\n"
                    << std::flush;
                announce = false;
            }
            timingMark("user: repeater pushed");
            // The new password is made only once the service has answered again after a session,
            // so it is printed after the waiting message.
            if (newPasswordDue) {
                newPassword();
                newPasswordDue = false;
            }
            // Fields 2, 4 and 7 are repeater, key and token; fields 5 and 6 are the asker's
            // computer name and address.
            const std::string rep = dirproto::splitField(p, ';', 2);
            const std::string key = dirproto::splitField(p, ';', 4);
            const std::string token = dirproto::splitField(p, ';', 7);
            QString e;
            if (!requests.take(rep, key, token)) {
                // Nothing asked for, or the session already served.
            } else if (!isRepeaterHost(rep) || !isKeyHex(key)) {
                err << "The directory service sent an unusable repeater or key.\n";
            } else if (!token.empty() && !isPairingToken(token)) {
                err << textsFor("EN").badPairingToken.toStdString() << "\n";
            } else if (!allowed(dirproto::splitField(p, ';', 5), dirproto::splitField(p, ';', 6))) {
                // A stop during the question leaves without a refusal; the code after the loop
                // stops the launcher and releases the number.
                if (stop) break;
                out << "Denied. The administrator is told so; the number " << number << " stays.\n"
                    << std::flush;
                // The admin's viewer waits at the repeater: meet it there with the refusal.
                requests.served(rep, key, token);
                if (launcher.startRefusal(number, rep, key, kSessionDenied, e, token)) {
                    while (launcher.running() && !stop) {
                        QCoreApplication::processEvents();
                        QThread::msleep(50);
                    }
                    launcher.stop();
                }
                // Reconnects and polls at once, with fast polling restarted through the zeroed
                // counter.
                link.disconnect();
                requests.connectionDropped();
                poll();
                counter = 0;
                nextTick = Steady::now() + std::chrono::milliseconds(o.tickMs);
                continue;
            } else if (!launcher.start(number, rep, key, e, token)) {
                // A server that fails to start prints its error and the loop keeps waiting for
                // requests.
                err << e.toStdString() << "\n";
            } else {
                timingMark("user: companion started");
                requests.served(rep, key, token);
                // The link is closed for the whole session; the service is not polled until it
                // ends.
                link.disconnect();
                requests.connectionDropped();
                {
                    // The chat lives only in this block, so its connections end before
                    // launcher.stop runs.
                    ShareChat chat(launcher.chat(), out, o.chatInputFd);
                    while (launcher.running() && !stop) {
                        QCoreApplication::processEvents();
                        QThread::msleep(50);
                    }
                }
                // Only a server that ended on its own is judged by its exit code, not one ended by
                // stop.
                const bool ended = !launcher.running();
                launcher.stop();
                const bool failed = ended && launcher.lastExitCode() != 0;
                if (failed)
                    err << "The desktop server ended with exit code " << launcher.lastExitCode()
                        << ".\n";
                served++;
                // A sessions value of zero or less means no limit.
                if (stop || (o.sessions > 0 && served >= o.sessions)) {
                    release();
                    return failed ? 1 : 0;
                }
                // Back on the service at once, so an admin who asks again is heard.
                poll();
                announce = true;
                newPasswordDue = true;
                counter = 0;
                nextTick = Steady::now() + std::chrono::milliseconds(o.tickMs);
                continue;
            }
        }
        // nextTick moves in fixed steps, so after a stall each loop pass fires one overdue tick
        // until it catches up.
        if (Steady::now() >= nextTick) {
            nextTick += std::chrono::milliseconds(o.tickMs);
            if (userPollDue(counter)) poll();
        }
        // The sleep comes only when nothing was received, so queued lines are read without pause.
        if (p.empty()) {
            QCoreApplication::processEvents();
            QThread::msleep(20);
        }
    }
    // Reached only through stop: any server still running is stopped and the number given back.
    launcher.stop();
    release();
    return 0;
}
