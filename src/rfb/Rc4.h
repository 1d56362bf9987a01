#pragma once
#include "rfb/IoHandler.h"

// RC4 over data under key (no keystream bytes dropped).
TBytes Rc4Crypt(const TBytes& data, const TBytes& key);
