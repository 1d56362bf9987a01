/*
 * Carries chat between this side and a companion process over one QIODevice, using frames that
 * start with a 4-byte big-endian code. attach connects readyRead to onReadyRead, which collects
 * exactly one frame at a time in received_ and turns it into chatOpened, chatClosedByPeer or
 * lineReceived. The write methods build frames with frame and send them only while chatAllowed
 * holds. A frame with an impossible code sets broken_, which stops reading and writing until the
 * next attach. detach drops the device and emits sessionEnded.
 */
#include "directory/CompanionChat.h"

#include <QIODevice>

#include "common/Log.h"

namespace {
const char* kTag = "Chat";
// What the viewer keeps of one message, less the line feed that goes on every piece.
constexpr int kPieceBytes = 4095;

// Big-endian decode of the first four bytes, the inverse of frame: 00 00 00 05 gives 5 and FF FF
// FF FF gives -1. The caller holds at least four bytes.
int32_t frameCode(const QByteArray& b) {
    return int32_t(uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 |
                   uint32_t(uint8_t(b[2])) << 8 | uint8_t(b[3]));
}
}  // namespace

CompanionChat::CompanionChat(QObject* parent) : QObject(parent) {}

QByteArray CompanionChat::frame(int32_t code, const QByteArray& text) {
    QByteArray f;
    // Shifts 24, 16, 8 and 0 put the most significant byte first: -2 is written as FF FF FF FE.
    for (int s = 24; s >= 0; s -= 8) f.append(char(uint8_t(uint32_t(code) >> s)));
    return f + text;
}

void CompanionChat::attach(QIODevice* device) {
    // Only this object's connections to the old device are removed.
    if (device_) device_->disconnect(this);
    device_ = device;
    received_.clear();
    broken_ = false;
    if (device) {
        connect(device, &QIODevice::readyRead, this, &CompanionChat::onReadyRead);
        // Bytes that are already waiting on the device are read at once, without waiting for the
        // next readyRead.
        onReadyRead();
    }
}

void CompanionChat::detach() {
    if (!device_) return;
    device_->disconnect(this);
    device_ = nullptr;
    received_.clear();
    emit sessionEnded();
}

std::string CompanionChat::remoteName(int maxLength) const {
    std::string n = remoteName_;
    // A maxLength of zero or below means no limit. A name that is empty, whether set so or cut to
    // nothing, gives "REMOTE".
    if (maxLength > 0 && int(n.size()) > maxLength) n.resize(size_t(maxLength));
    return n.empty() ? "REMOTE" : n;
}

void CompanionChat::writeFrame(int32_t code, const QByteArray& text) {
    if (!chatAllowed()) return;
    device_->write(frame(code, text));
}

void CompanionChat::writeOpenChat() {
    writeFrame(-1, {});
}
void CompanionChat::writeCloseChat() {
    writeFrame(-2, {});
}
void CompanionChat::writeFinishedChat() {
    writeFrame(-3, {});
}

void CompanionChat::writeChatMessage(const std::string& text) {
    QByteArray bytes = QByteArray::fromStdString(text);
    const bool line = bytes.endsWith('\n');
    if (line) bytes.chop(1);
    // Example, 5000 ASCII bytes ending in a line feed: the feed is chopped and room is 4094, so
    // the pieces are 4094 and 905 bytes. Each gets its feed back and goes out as a frame of code
    // 4095 and 906.
    const int room = kPieceBytes - (line ? 1 : 0);
    int at = 0;
    // Because this is a do-while, an empty text still sends one frame of code 0, and a lone line
    // feed sends one frame of code 1.
    do {
        // When the cut would land on a UTF-8 continuation byte (10xxxxxx), n steps back so that
        // the next piece starts on a character's first byte; n never drops below 1.
        int n = std::min(room, int(bytes.size()) - at);
        // Never between the bytes of one character.
        if (at + n < bytes.size())
            while (n > 1 && (uint8_t(bytes[at + n]) & 0xC0) == 0x80) n--;
        QByteArray piece = bytes.mid(at, n) + (line ? "\n" : "");
        at += n;
        writeFrame(int32_t(piece.size()), piece);
    } while (at < bytes.size());
}

void CompanionChat::onReadyRead() {
    if (!device_ || broken_) return;
    // Only what the next frame needs is taken; a frame is at most 4 + 4096 bytes.
    for (;;) {
        if (received_.size() < 4) {
            received_ += device_->read(4 - received_.size());
            if (received_.size() < 4) return;
        }
        // The code is read only once four bytes are held. Anything below -3 or above kMaxText
        // cannot start a frame, so the stream cannot be followed any further.
        const int32_t code = frameCode(received_);
        if (code < -3 || code > kMaxText) {
            logLine('e', kTag,
                    "the desktop server sent a chat frame of code " + std::to_string(code) +
                        "; chat is no longer read");
            broken_ = true;
            received_.clear();
            device_->disconnect(this);
            return;
        }
        // Control codes carry no text, so they need only the four code bytes.
        const int need = 4 + std::max(0, code);
        if (received_.size() < need) {
            received_ += device_->read(need - received_.size());
            if (received_.size() < need) return;
        }
        // Control frames leave text empty.
        QByteArray text = received_.mid(4);
        received_.clear();
        if (code == -1) {
            emit chatOpened();
        } else if (code == -2) {
            emit chatClosedByPeer();
        } else if (code >= 0) {
            // Trailing spaces and control characters go, as the viewer does with its lines.
            int e = int(text.size());
            while (e > 0 && uint8_t(text[e - 1]) <= ' ') e--;
            if (e > 0) emit lineReceived(QString::fromUtf8(text.left(e)));
        }
        // A receiver may have called detach during the emit, or the device may be gone; the loop
        // then stops without reading.
        if (!device_) return;  // a receiver ended the session
    }
}
