#pragma once
// "pelorin view HOST[:PORT]": one viewer window straight to an RFB server or repeater.
#include "app/Cli.h"

// Opens the viewer and runs the event loop until it closes (creating the QApplication when there
// is none yet). 0 when the user closed it; 1, with the error on stderr, when the session failed.
int runViewer(const CliOptions& o);
