/*
 * Maps a client address to the unit that per-address limits count. IPv4 and IPv4-mapped IPv6
 * become plain IPv4 text, and other IPv6 keeps its first 64 bits followed by "/64".
 */
#include "AddressKey.h"

#include <arpa/inet.h>

#include <cstring>

namespace service {

std::string addressKey(const std::string& address) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return address;
    char text[INET6_ADDRSTRLEN] = {};
    // IPv4 clients on a dual-stack socket are IPv4 clients.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        in_addr a4{};
        std::memcpy(&a4, a6.s6_addr + 12, 4);
        inet_ntop(AF_INET, &a4, text, sizeof text);
        return text;
    }
    // Zeroing the last 8 bytes leaves only the /64 prefix, so every host in that network gets the
    // same key.
    std::memset(a6.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &a6, text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace service
