#pragma once
// The chat of one session as it is kept outside the chat window: the lines that came while no
// window was open (a window shows them when it opens, and leaves its own transcript here when it
// is minimized or closed), and whether the window closed itself. The session driver owns it and
// it lives as long as the session; the viewer, the chat window and the driver's chat handling
// reach it on the UI thread only (the driver from inside a synchronous call there).
#include <string>

struct ChatTranscript {
    std::string text;           // lines, each after a "\n"
    bool windowClosed = false;  // the chat window closed itself (no window in use)
};
