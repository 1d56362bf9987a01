#pragma once
// A receive loop for a session that only transfers files (command line, tests, benchmark):
// it asks for no framebuffer updates, hands type 7 to the engine and reads over the few
// other messages a server sends unasked.
#include <atomic>
#include <string>

class RfbConnection;
class FtpEngine;

// Runs until stop is set (then closing the connection ends the read) or the connection fails;
// returns the error text, empty when stopped. Tells the engine when the connection is lost.
std::string runFileTransferLoop(RfbConnection& rfb, FtpEngine& engine,
                                const std::atomic<bool>& stop);
