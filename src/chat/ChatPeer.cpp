/*
 * RfbChatPeer passes each chat call to the session's RfbConnection and keeps the transcript text
 * and the closed flag in the ChatTranscript it was given. Both pointers are used without checks,
 * so they must be valid for every call.
 */
#include "chat/ChatPeer.h"

#include "rfb/RfbConnection.h"
#include "viewer/gui/ChatLink.h"

// Chat is allowed exactly when the server accepts the text-chat message type.
bool RfbChatPeer::chatAllowed() const {
    return rfb_->serverAcceptsMessage(uint8_t(rfbTextChat));
}
void RfbChatPeer::writeOpenChat() {
    rfb_->writeOpenChat();
}
void RfbChatPeer::writeCloseChat() {
    rfb_->writeCloseChat();
}
void RfbChatPeer::writeFinishedChat() {
    rfb_->writeFinishedChat();
}
void RfbChatPeer::writeChatMessage(const std::string& text) {
    rfb_->writeChatMessage(text);
}
void RfbChatPeer::writeFullUpdateRequest(bool incremental) {
    rfb_->writeFullUpdateRequest(incremental);
}
std::string RfbChatPeer::remoteName(int maxLength) const {
    return chatRemoteName(*rfb_, maxLength);
}
// A reference is returned, so the window's writes and clears go straight into the transcript.
std::string& RfbChatPeer::chatHistory() {
    return transcript_->text;
}
void RfbChatPeer::setChatClosed(bool closed) {
    transcript_->windowClosed = closed;
}
