#pragma once
// The 250-byte block a viewer or server sends a repeater first: "ID:" and the number, zero
// bytes after. With a pairing token the directory granted, ";" and the token follow the number,
// so a repeater that checks tokens tells it from a plain block.
#include <string>

#include "rfb/IoHandler.h"

// Lower-case hex and dots, 1 to 128 characters: what the directory hands out.
bool isPairingToken(const std::string& token);
// An empty token gives the plain block.
Bytes repeaterBlock(const std::string& id, const std::string& pairingToken);
