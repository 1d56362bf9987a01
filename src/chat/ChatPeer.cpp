#include "chat/ChatPeer.h"

#include "rfb/RfbProto.h"
#include "viewer/gui/ChatLink.h"

bool TRfbChatPeer::chatAllowed() const {
    return rfb_->ServerAcceptsMessage(uint8_t(rfbTextChat));
}
void TRfbChatPeer::writeOpenChat() {
    rfb_->writeOpenChat();
}
void TRfbChatPeer::writeCloseChat() {
    rfb_->writeCloseChat();
}
void TRfbChatPeer::writeFinishedChat() {
    rfb_->writeFinishedChat();
}
void TRfbChatPeer::writeChatMessage(const std::string& text) {
    rfb_->writeChatMessage(text);
}
void TRfbChatPeer::writeFullUpdateRequest(bool incremental) {
    rfb_->writeFullUpdateRequest(incremental);
}
std::string TRfbChatPeer::remoteName(int maxl) const {
    return ChatRemoteName(*rfb_, maxl);
}
std::string& TRfbChatPeer::chatHistory() {
    return rfb_->FChatHistory;
}
void TRfbChatPeer::setChatClosed(bool closed) {
    rfb_->FChatClosed = closed;
}
