#pragma once
// Facts about this computer that travel in directory messages.
#include <string>

// "L" + two-digit major + two-digit minor of the running Linux kernel, e.g. "L0601" for 6.1
// (the Windows build reports "W" + its version, e.g. "W0601").
std::string getOsVersionCode();
// The host name as the system reports it, cut to 15 characters; empty on failure.
std::string getPcName();
// Six two-character groups joined by "-" (upper case) of the hardware address of the last
// running, non-loopback interface with one; "00-00-00-00-00-00" when there is none.
std::string getMacAddress();
