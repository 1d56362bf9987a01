#pragma once
// The settings of one viewer session, filled by whoever opens the viewer.
#include <cstdint>
#include <string>

#include "viewer/core/ColorModel.h"

class ConnectionSettings {
public:
    int32_t id = 0;
    std::string Address;
    std::string Password;
    bool KeepPassword = true;
    bool SecureVnc = true;
    std::string Nickname;
    std::string UserName;
    int32_t Port = 5900;
    ColorModel colorModel = C256;
    int32_t ScaleMode = 1;
    int32_t InputMode = 0;
    int32_t Encoding = -1;
    bool FollowMouse = false;
    bool UseLocalCursor = false;
    bool LocalInputEnabled = true;
    std::string RepeaterId;
    bool RepeaterPublic = false;
    std::string ComputerId;
    int32_t MetaListId = 1;
    std::string ClientAuthPkey;  // PKCS#1 DER as hexadecimal text, two digits per byte
    std::string ClientAuthPubkey;
};
