/*
 * Runs the RFB security step twice over: admit with the viewer, which always gets VNC
 * authentication, then openServer with the capture server, which must offer None. Both work in the
 * lower of the two sides' minor versions, which decides the message forms: 3.3 for a minor below
 * 7, a type list from 7, and a result with a reason from 8.
 */
#include "PasswordGate.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "rfb/Des.h"
#include "rfb/RsaKey.h"

namespace {

int versionMinor(const std::string& v) {
    // "RFB 003.008\n"; anything else counts as 3.3, the oldest form.
    if (v.size() != 12 || v.compare(0, 4, "RFB ") != 0) return 3;
    try {
        // "RFB 003.008\n" yields the substring "008", so 8.
        return std::stoi(v.substr(8, 3));
    } catch (const std::exception&) {
        return 3;
    }
}

Bytes readExact(RelayStream& c, size_t n) {
    Bytes b(n);
    c.readExact(b.data(), n);
    return b;
}

Bytes u32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

uint32_t getU32(RelayStream& c) {
    Bytes b = readExact(c, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

bool PasswordGate::admit(RelayStream& viewer, const std::string& serverVersion,
                         std::string& viewerVersion) {
    Bytes a = readExact(viewer, 12);
    viewerVersion.assign(a.begin(), a.end());
    const int minor = std::min(versionMinor(serverVersion), versionMinor(viewerVersion));
    // Below 3.7 the server names the type itself as a 4-byte value; from 3.7 it sends a list, here
    // one entry, type 2.
    if (minor < 7) {
        viewer.write(u32(2));
    } else {
        viewer.write(Bytes{1, 2});
        uint8_t choice = 0;
        viewer.readExact(&choice, 1);
        if (choice != 2)
            throw RelayFramingError("the viewer chose security type " + std::to_string(choice) +
                                    ", not the VNC authentication offered");
    }
    const Bytes challenge = randomBytes(16);
    viewer.write(challenge);
    const Bytes response = readExact(viewer, 16);
    const Bytes expected = vncAuthResponse(challenge, password_);
    // CRYPTO_memcmp takes the same time wherever the 16 bytes differ.
    if (CRYPTO_memcmp(response.data(), expected.data(), 16) == 0) {
        viewer.write(u32(0));
        return true;
    }
    Bytes no = u32(1);
    // A result of 1 means failure; from 3.8 on it is followed by the reason's length and text.
    if (minor >= 8) {
        const std::string why = kWrongPassword;
        Bytes len = u32(uint32_t(why.size()));
        no.insert(no.end(), len.begin(), len.end());
        no.insert(no.end(), why.begin(), why.end());
    }
    viewer.write(no);
    return false;
}

void PasswordGate::openServer(RelayStream& server, const std::string& serverVersion,
                              const std::string& viewerVersion) {
    const int minor = std::min(versionMinor(serverVersion), versionMinor(viewerVersion));
    // The viewer's version answer goes to the server, so both sides proceed in the version the
    // viewer chose.
    server.write(Bytes(viewerVersion.begin(), viewerVersion.end()));
    if (minor < 7) {
        const uint32_t type = getU32(server);
        if (type != 1)
            throw RelayFramingError("the capture server asks for security type " +
                                    std::to_string(type) + ", not none");
        return;
    }
    uint8_t n = 0;
    server.readExact(&n, 1);
    Bytes types = readExact(server, n);
    if (std::find(types.begin(), types.end(), uint8_t(1)) == types.end())
        throw RelayFramingError("the capture server does not offer security type none");
    server.write(Bytes{1});
    // Only 3.8 and later send a security result after None, so reading it at 3.7 would wait for
    // bytes that never come.
    if (minor >= 8 && getU32(server) != 0)
        throw RelayFramingError("the capture server refused security type none");
}
