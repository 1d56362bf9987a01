#pragma once
#include "rfb/IoHandler.h"

// RC4 over data under key (no keystream bytes dropped).
Bytes rc4Crypt(const Bytes& data, const Bytes& key);
