#pragma once
// What the chat window talks to: the viewer session's protocol engine on the admin side, the
// companion's chat channel on the user side. The window sends through it and keeps its
// transcript there while it is minimized or not open.
#include <string>

#include "viewer/core/ChatTranscript.h"

class RfbConnection;

class ChatPeer {
public:
    virtual ~ChatPeer() = default;
    // The other side takes chat messages (a server that does not may end the session on one).
    virtual bool chatAllowed() const = 0;
    virtual void writeOpenChat() = 0;
    virtual void writeCloseChat() = 0;
    virtual void writeFinishedChat() = 0;
    virtual void writeChatMessage(const std::string& text) = 0;
    // Screen updates resume after chat input; nothing to do where there is no screen.
    virtual void writeFullUpdateRequest(bool incremental) = 0;
    // The other party's display name, as ChatRemoteName gives it.
    virtual std::string remoteName(int maxLength) const = 0;
    // The transcript kept outside the window, and the flag that the window closed itself.
    virtual std::string& chatHistory() = 0;
    virtual void setChatClosed(bool closed) = 0;
};

// The admin side: the session's engine and its transcript, not owned.
class RfbChatPeer : public ChatPeer {
public:
    RfbChatPeer(RfbConnection* rfb, ChatTranscript* transcript)
        : rfb_(rfb), transcript_(transcript) {}
    void setRfb(RfbConnection* rfb) { rfb_ = rfb; }
    bool chatAllowed() const override;
    void writeOpenChat() override;
    void writeCloseChat() override;
    void writeFinishedChat() override;
    void writeChatMessage(const std::string& text) override;
    void writeFullUpdateRequest(bool incremental) override;
    std::string remoteName(int maxLength) const override;
    std::string& chatHistory() override;
    void setChatClosed(bool closed) override;

private:
    RfbConnection* rfb_;
    ChatTranscript* transcript_;
};
