#pragma once
// DES as classic VNC uses it: the bits of every key byte are taken in reverse order.
#include <string>

#include "rfb/IoHandler.h"

// VNC Authentication response: the 16-byte challenge enciphered in ECB mode under the first
// 8 bytes of the password's UTF-8 encoding (zero-filled).
Bytes vncAuthResponse(const Bytes& challenge, const std::string& password);

// Chained DES (CBC) as UltraVNC's legacy MS-Logon uses it: key bits reversed as above and
// the key bytes themselves as the initial vector. data.size() must be a multiple of 8.
Bytes vncDesChainEncrypt(const Bytes& data, const uint8_t key[8]);
Bytes vncDesChainDecrypt(const Bytes& data, const uint8_t key[8]);
