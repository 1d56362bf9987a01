/*
 * Runs the receive loop of a session that only transfers files. Each server message type is read
 * and handled in turn until the stop flag is set or a read throws. A throw ends the loop through
 * the single catch, which also tells the engine that the connection is gone.
 */
#include "ftp/FtpHeadless.h"

#include "ftp/FtpEngine.h"
#include "rfb/RfbConnection.h"
#include "rfb/RfbError.h"

std::string runFileTransferLoop(RfbConnection& rfb, FtpEngine& engine,
                                const std::atomic<bool>& stop) {
    try {
        while (!stop) {
            int mt = 0;
            // When no type was read, the loop goes round again so the stop flag is checked before
            // the next read.
            if (!rfb.readServerMessageType(mt)) continue;
            switch (mt) {
                case rfbFileTransfer:
                    engine.readMessage();
                    break;
                case rfbBell:
                case rfbKeepAlive:
                    break;
                case rfbServerCutText:
                    rfb.readServerCutText();
                    break;
                case rfbTextChat: {
                    std::string msg;
                    rfb.readTextChatMsg(msg);
                    break;
                }
                default:
                    // A type this loop cannot read ends the session: the throw lands in the catch
                    // below like any read failure.
                    throw RfbError("Unknown RFB message type " + std::to_string(mt));
            }
        }
    } catch (const std::exception& e) {
        engine.connectionLost();
        // A set stop flag means the failure came from closing the connection on purpose, so it is
        // reported as an empty string.
        return stop ? std::string() : std::string(e.what());
    }
    return std::string();
}
