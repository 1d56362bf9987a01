#pragma once
// The chat window as the viewer sees it (the window itself lives in a layer above the viewer,
// which creates it through a factory the program installs), and the naming and line rules that
// the window and the viewer's transcript share.
#include <QWidget>
#include <functional>
#include <string>

#include "viewer/core/ChatTranscript.h"

class RfbConnection;

class ChatLink {
public:
    virtual ~ChatLink() = default;
    // A line from the remote side (already without trailing white space); restores the window.
    virtual void remoteLineAdd(const std::string& text) = 0;
    // The peer closed its chat: the window closes.
    virtual void closeByPeer() = 0;
    // The session ends: the window forgets the engine and goes away without protocol calls.
    virtual void detachAndClose() = 0;
    // Called by the window whenever it starts or stops being in use (activated; minimized or
    // closed). While in use the viewer takes no input and asks for no updates.
    std::function<void(bool)> inUseChanged;
};

// Makes a chat window for the viewer owner, the session's engine and its chat transcript; the
// widget must also be a ChatLink and free itself when it closes.
using ChatWindowFactory =
    std::function<QWidget*(QWidget* owner, RfbConnection* rfb, ChatTranscript* transcript)>;

// The remote party's name: with maxl 0 the connection's nickname when there is one; otherwise
// the first word of the desktop name, or for a name without spaces the host part of
// user@host.domain:display in upper case; cut to maxl characters unless maxl is 0; "REMOTE"
// when nothing is left.
std::string chatRemoteName(const RfbConnection& rfb, int maxl);
// "<" + who in ASCII upper case + ">: " + msg; empty when msg is.
std::string chatLineText(const std::string& who, const std::string& msg);
