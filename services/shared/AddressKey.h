#pragma once
// The unit that per-address limits count: an IPv4 address, or the /64 network of an IPv6
// address (one customer usually gets a whole /64, so counting single IPv6 addresses would
// let one machine take every slot).
#include <string>

namespace service {

// "192.0.2.7" -> "192.0.2.7"; "::ffff:192.0.2.7" -> "192.0.2.7";
// "2001:db8:1:2:a:b:c:d" -> "2001:db8:1:2::/64". Text that is no address comes back as it is.
std::string addressKey(const std::string& address);

}  // namespace service
