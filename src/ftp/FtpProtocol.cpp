#include "ftp/FtpProtocol.h"

#include <ctime>

#include "common/CodePage.h"
#include "common/Log.h"

namespace ftp {

namespace {
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
}  // namespace

std::string guess_encoding(const std::string& bytes) {
    size_t end = bytes.find('\0');
    if (end == std::string::npos) end = bytes.size();
    bool high = false;
    for (size_t i = 0; i < end; i++) high = high || uint8_t(bytes[i]) >= 128;
    if (!high) return "ASCII";
    int p = 1, c = 0;
    for (size_t i = 0; i < end; i++) {
        int x = uint8_t(bytes[i]);
        if (p < 128 && x >= 128) {
            if ((x & 0xE0) == 0xC0)
                c = 1;
            else if ((x & 0xF0) == 0xE0)
                c = 2;
            else if ((x & 0xF8) == 0xF0)
                c = 3;
            else if ((x & 0xFC) == 0xF8)
                c = 4;
            else
                return "ISO-8859-1";
        } else if (c > 0) {
            if (x < 128) return "ISO-8859-1";
            c--;
        }
        p = x;
    }
    return "UTF-8";
}

std::string ShortenFileName(const std::string& fn, int maxl) {
    std::u32string s = utf8ToUcs4(fn);
    if (int(s.size()) <= maxl) return fn;
    size_t k = size_t(std::max(0, (maxl - 5) / 2));
    return ucs4ToUtf8(s.substr(0, k)) + " ... " + ucs4ToUtf8(s.substr(s.size() - k));
}

std::string DecodeRemoteName(const std::string& raw, bool desktopUnix) {
    std::string guess = guess_encoding(raw);
    if (guess == "ASCII") return raw;
    if ((guess == "UTF-8" || desktopUnix) && isValidUtf8(raw)) return raw;
    return decodeCodePage(raw, systemCodePage());
}

std::string EncodeRemoteName(const std::string& utf8, bool desktopUnix) {
    bool high = false;
    for (char c : utf8) high = high || uint8_t(c) >= 128;
    if (!high) return utf8;
    if (desktopUnix) {
        logLine('v', "RfbProto", "writeRfbFileTransferMsg: using getBytes(UTF-8)");
        return utf8;
    }
    logLine('v', "RfbProto", "writeRfbFileTransferMsg: using getBytes(ISO-8859-1)");
    return encodeCodePage(utf8, systemCodePage());
}

int64_t FileTimeToUnix(uint64_t ft) {
    return int64_t(ft / 10000000ull) - 11644473600LL;
}

bool ParseFindData(const uint8_t* p, size_t n, bool desktopUnix, FtpEntry& e) {
    if (n < 44) return false;
    uint32_t attr = le32(p);
    uint32_t tLow = le32(p + 20), tHigh = le32(p + 24);
    uint32_t sHigh = le32(p + 28), sLow = le32(p + 32);
    e.folder = (attr & 0x10) != 0;
    e.size = int64_t(uint64_t(sHigh) << 32 | sLow);
    if (tHigh != 0)
        e.time = FileTimeToUnix(uint64_t(tHigh) << 32 | tLow);
    else if (tLow != 0)
        e.time = int64_t(tLow);
    else
        e.time.reset();
    size_t i = 44;
    while (i < n && p[i] != 0) i++;
    e.raw.assign(reinterpret_cast<const char*>(p + 44), i - 44);
    std::string guess = guess_encoding(e.raw);
    if (guess != "ASCII") logLine('v', "RfbProto", "guess: " + guess + "\t" + e.raw);
    e.name = DecodeRemoteName(e.raw, desktopUnix);
    return true;
}

bool IsSafeRemoteName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    return true;
}

std::optional<int64_t> ParseWireTime(const std::string& text) {
    int mo = 0, d = 0, y = 0, h = 0, mi = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2d/%2d/%4d %2d:%2d%c", &mo, &d, &y, &h, &mi, &tail) != 5)
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1601 || y > 9999 || h > 23 || mi > 59 ||
        h < 0 || mi < 0)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return int64_t(timegm(&tm));
}

std::string FormatWireTime(int64_t unixSeconds) {
    std::time_t t = std::time_t(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    return buf;
}

Bytes BuildMessage(uint8_t contentType, uint16_t param, uint32_t size, const std::string& data) {
    Bytes b(12 + data.size(), 0);
    b[0] = 7;
    b[1] = contentType;
    b[2] = uint8_t(param);
    b[3] = uint8_t(param >> 8);
    put32(b, 4, size);
    put32(b, 8, uint32_t(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + 12);
    return b;
}

}  // namespace ftp
