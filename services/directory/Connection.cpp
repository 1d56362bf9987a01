#include "Connection.h"

#include "Server.h"
#include "shared/ServiceLog.h"

namespace directory {

using asio::ip::tcp;

namespace {
// While this much of our answers waits to be sent, the connection's next request waits too.
constexpr size_t kPauseAbove = 64 * 1024;
}  // namespace

Connection::Connection(Server& s, tcp::socket sock, uint64_t id, std::string peer, std::string key,
                       std::string local)
    : s_(s),
      sock_(std::move(sock)),
      exec_(sock_.get_executor()),
      idle_(exec_),
      deadline_(exec_),
      id_(id),
      peer_(std::move(peer)),
      key_(std::move(key)),
      local_(std::move(local)),
      asm_(s.opt_.maxLine) {}

Connection::~Connection() {
    s_.outputQueued_ -= outBytes_;
}

void Connection::start() {
    asio::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    lastRequest_ = Clock::now();
    armIdle();
    read();
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    idle_.cancel();
    deadline_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    s_.inputQueued_ -= counted_;
    counted_ = 0;
    if (!writing_) {  // else the write in flight still points into it
        out_.clear();
        s_.outputQueued_ -= outBytes_;
        outBytes_ = 0;
    }
    lines_.clear();
    s_.forget(this);
}

void Connection::drop(const std::string& phrase, const std::string& why) {
    service::noteEvent(phrase, key_, peer_ + ": " + why + "; disconnected");
    close();
}

bool Connection::backedUp() const {
    return outBytes_ > kPauseAbove;
}

void Connection::send(const std::string& msg) {
    if (closed_) return;
    std::string line = dirproto::encipher(ckey_, msg, s_.cipher_) + "\n";
    if (tls_) {
        if (!tls_->write(line)) {
            drop("dropped # connections whose TLS failed", "TLS: " + tls_->error());
            return;
        }
        sendTlsOutput();
        return;
    }
    enqueue(std::move(line));
}

bool Connection::sendTlsOutput() {
    std::string sealed = tls_->takeOutput();
    if (!sealed.empty()) enqueue(std::move(sealed));
    return !closed_;
}

void Connection::enqueue(std::string line) {
    if (outBytes_ + line.size() > s_.opt_.connectionOutput) {
        drop("dropped # connections that did not read their answers", "not reading its answers");
        return;
    }
    // Over the total only a connection that already lags is dropped; a short answer to
    // one that reads its answers still goes out.
    if (outBytes_ > 0 && s_.outputQueued_ + line.size() > s_.opt_.outputBudget) {
        drop("dropped # lagging connections while the output budget was spent",
             "answers back up while the output budget is spent");
        return;
    }
    outBytes_ += line.size();
    s_.outputQueued_ += line.size();
    out_.push_back(std::move(line));
    if (!writing_) {
        lastProgress_ = Clock::now();
        write();
        armDeadline();
    }
}

void Connection::deliver(std::string msg) {
    asio::post(exec_, [self = shared_from_this(), msg = std::move(msg)] { self->send(msg); });
}

void Connection::closeLater() {
    asio::post(exec_, [self = shared_from_this()] { self->close(); });
}

void Connection::startLater() {
    asio::post(exec_, [self = shared_from_this()] { self->start(); });
}

// The idle time counts from the last request, not the last byte: a client that sends a byte
// now and then, or empty lines, is idle all the same. The timer is not moved on each request;
// when it fires early it waits for the rest.
void Connection::armIdle() {
    auto due = lastRequest_ + std::chrono::seconds(s_.opt_.idleTimeoutSec);
    idle_.expires_at(due);
    idle_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
        auto self = w.lock();
        if (ec || !self || self->closed_) return;
        if (Clock::now() - self->lastRequest_ <
            std::chrono::seconds(self->s_.opt_.idleTimeoutSec)) {
            self->armIdle();
            return;
        }
        service::logLine('d', self->peer_ + ": idle; disconnected");
        self->close();
    });
}

// One deadline for two things: a line must be whole within the line time-out from its first
// byte, and answers waiting to go out must move within it. Both run from a moment at least
// as late as the one the timer was armed for, so the armed time is always the earliest.
void Connection::armDeadline() {
    if (deadlineArmed_ || closed_) return;
    std::optional<Clock::time_point> from;
    if (lineOpen_) from = lineStart_;
    if (!out_.empty() && (!from || lastProgress_ < *from)) from = lastProgress_;
    if (!from) return;
    deadlineArmed_ = true;
    deadline_.expires_at(*from + std::chrono::seconds(s_.opt_.lineTimeoutSec));
    deadline_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
        auto self = w.lock();
        if (!self || self->closed_) return;
        self->deadlineArmed_ = false;
        if (ec) return;
        auto limit = std::chrono::seconds(self->s_.opt_.lineTimeoutSec);
        auto now = Clock::now();
        if (self->lineOpen_ && now - self->lineStart_ >= limit) {
            self->drop("dropped # connections whose line took too long",
                       "no line end within " + std::to_string(self->s_.opt_.lineTimeoutSec) + " s");
            return;
        }
        if (!self->out_.empty() && now - self->lastProgress_ >= limit) {
            self->drop(
                "dropped # connections that did not read their answers",
                "answers not taken for " + std::to_string(self->s_.opt_.lineTimeoutSec) + " s");
            return;
        }
        self->armDeadline();
    });
}

void Connection::read() {
    if (closed_ || reading_ || busy_ || !lines_.empty() || backedUp()) return;
    reading_ = true;
    sock_.async_read_some(asio::buffer(buf_),
                          [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                              self->reading_ = false;
                              if (self->closed_) return;
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->received(n);
                          });
}

void Connection::received(size_t n) {
    if (transport_ == Transport::Unknown && n > 0) {
        if (static_cast<unsigned char>(buf_[0]) != dirproto::kTlsHandshakeByte) {
            transport_ = Transport::Plain;
        } else if (!s_.tls_) {
            // Closing at once lets the client fall back to the line cipher without waiting.
            drop("turned away # TLS clients while TLS is off", "asks for TLS, which is off");
            return;
        } else {
            transport_ = Transport::Tls;
            tls_ = std::make_unique<dirproto::TlsChannel>(s_.tls_, true);
        }
    }
    if (tls_) {
        tlsReceived(n);
        return;
    }
    takeInput(buf_.data(), n);
}

void Connection::tlsReceived(size_t n) {
    tls_->feed(buf_.data(), n);
    if (tlsOpen_) {
        readTls();
        return;
    }
    // The handshake, like a line, must be over within the line time-out of its first byte.
    if (!lineOpen_) {
        lineOpen_ = true;
        lineStart_ = Clock::now();
        armDeadline();
    }
    if (tlsStarted_) {
        tlsHandshaken(tls_->handshake());
        next();
        return;
    }
    // The answer to the client's first message is signed with the RSA key: it is RSA work
    // like a key exchange, counted and queued as one, off the network thread.
    tlsStarted_ = true;
    if (!s_.limits_.takeKeyExchange(key_)) {
        drop("refused # key exchanges over the per-address limit", "too many key exchanges");
        return;
    }
    busy_ = true;
    bool queued = s_.crypto_.submit(key_, [self = shared_from_this()] {
        auto state = self->tls_->handshake();
        self->resume([state](Connection& c) { c.tlsHandshaken(state); });
    });
    if (!queued) {
        busy_ = false;
        drop("refused # key exchanges while the RSA queue was full", "RSA queue full");
    }
}

void Connection::tlsHandshaken(dirproto::TlsChannel::State state) {
    if (!sendTlsOutput()) return;
    if (state == dirproto::TlsChannel::State::Failed) {
        drop("dropped # connections whose TLS handshake failed", "TLS: " + tls_->error());
        return;
    }
    if (state != dirproto::TlsChannel::State::Open) return;
    tlsOpen_ = true;
    lineOpen_ = false;
    service::logLine('d', peer_ + ": TLS 1.3");
    // The first request may have come with the end of the handshake.
    readTls();
}

void Connection::readTls() {
    std::string plain;
    bool ok = tls_->read(plain);
    if (!sendTlsOutput()) return;
    if (!ok && tls_->closed()) {
        close();
    } else if (!ok) {
        drop("dropped # connections whose TLS failed", "TLS: " + tls_->error());
    } else {
        takeInput(plain.data(), plain.size());
    }
}

void Connection::takeInput(const char* data, size_t n) {
    std::vector<std::string> got;
    asm_.feed(data, n, got);
    if (asm_.overflow()) {
        drop("dropped # connections that sent an overlong line",
             "line over " + std::to_string(s_.opt_.maxLine) + " bytes");
        return;
    }
    size_t now = asm_.buffered();
    size_t total = s_.inputQueued_.fetch_add(now - counted_) + (now - counted_);
    counted_ = now;
    if (total > s_.opt_.inputBudget && now > 0) {
        drop("dropped # connections while the input budget was spent", "receive buffers full");
        return;
    }
    // A new line starts its own clock; so does a TLS record that came in part.
    bool partial = now > 0 || (tls_ && tls_->inputPending());
    if (!partial || !got.empty()) lineOpen_ = false;
    if (partial && !lineOpen_) {
        lineOpen_ = true;
        lineStart_ = Clock::now();
        armDeadline();
    }
    for (auto& l : got) lines_.push_back(std::move(l));
    next();
}

void Connection::next() {
    while (!closed_ && !busy_ && !lines_.empty() && !backedUp()) {
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        handle(line);
    }
    read();
}

void Connection::write() {
    if (closed_ || out_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    const std::string& front = out_.front();
    sock_.async_write_some(asio::buffer(front.data() + outOffset_, front.size() - outOffset_),
                           [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                               if (self->closed_) {
                                   self->writing_ = false;
                                   self->out_.clear();
                                   self->s_.outputQueued_ -= self->outBytes_;
                                   self->outBytes_ = 0;
                                   return;
                               }
                               if (ec) {
                                   self->writing_ = false;
                                   self->close();
                                   return;
                               }
                               self->lastProgress_ = Clock::now();
                               self->outBytes_ -= n;
                               self->s_.outputQueued_ -= n;
                               self->outOffset_ += n;
                               if (self->outOffset_ == self->out_.front().size()) {
                                   self->out_.pop_front();
                                   self->outOffset_ = 0;
                               }
                               bool wasBackedUp = self->outBytes_ + n > kPauseAbove;
                               self->write();
                               if (wasBackedUp && !self->backedUp()) self->next();
                           });
}

}  // namespace directory
