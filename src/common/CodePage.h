#pragma once
// Conversions between UTF-8 (our internal text form) and Windows 8-bit code pages.
#include <cstdint>
#include <string>
#include <vector>

// The 8-bit code page used for servers that are not Unix desktops (a setting; 1252 by default).
int systemCodePage();
void setSystemCodePage(int cp);

// Bytes in code page cp to UTF-8. Undefined bytes become U+FFFD.
std::string decodeCodePage(const std::string& bytes, int cp);
// UTF-8 to code page cp. Characters the code page lacks become '?'.
std::string encodeCodePage(const std::string& utf8, int cp);
bool isValidUtf8(const std::string& bytes);
// UTF-8 when asked and valid, otherwise the system code page.
std::string decodeRemoteText(const std::string& bytes, bool utf8);
std::string encodeRemoteText(const std::string& utf8, bool asUtf8);

// UTF-8 to code points and back (invalid sequences become U+FFFD).
std::u32string utf8ToUcs4(const std::string& utf8);
std::string ucs4ToUtf8(const std::u32string& s);
