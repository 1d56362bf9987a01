/*
 * Encodes and decodes the stateless parts of the file-transfer wire format. Listing records are
 * read as fixed-layout Windows find-data structures, names are decoded through an encoding guess,
 * and times are converted between FILETIME, Unix seconds and the "MM/DD/YYYY HH:MM" text form.
 * Outgoing messages get a 12-byte header. The size and progress formatters use QLocale, so their
 * separators follow the locale.
 */
#include "ftp/FtpProtocol.h"

#include <QLocale>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/CodePage.h"
#include "common/Log.h"

namespace ftp {

namespace {
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putBigEndian32(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}
}  // namespace

std::string guessEncoding(const std::string& bytes) {
    size_t end = bytes.find('\0');
    if (end == std::string::npos) end = bytes.size();
    bool high = false;
    for (size_t i = 0; i < end; i++) high = high || uint8_t(bytes[i]) >= 128;
    if (!high) return "ASCII";
    // previous starts below 128 so that the first high byte is read as a lead byte.
    int previous = 1, continuations = 0;
    for (size_t i = 0; i < end; i++) {
        int byte = uint8_t(bytes[i]);
        if (previous < 128 && byte >= 128) {
            // The lead byte's high bits give the number of continuation bytes to expect. For
            // example, Latin-1 "é" (0xE9) reads as a lead byte expecting two, and the plain byte
            // after it then gives ISO-8859-1.
            if ((byte & 0xE0) == 0xC0)
                continuations = 1;
            else if ((byte & 0xF0) == 0xE0)
                continuations = 2;
            else if ((byte & 0xF8) == 0xF0)
                continuations = 3;
            else if ((byte & 0xFC) == 0xF8)
                continuations = 4;
            else
                return "ISO-8859-1";
        } else if (continuations > 0) {
            if (byte < 128) return "ISO-8859-1";
            continuations--;
        }
        previous = byte;
    }
    return "UTF-8";
}

std::string shortenFileName(const std::string& fileName, int maxChars) {
    std::u32string chars = utf8ToUcs4(fileName);
    if (int(chars.size()) <= maxChars) return fileName;
    // Five characters go to " ... ", and the rest is split evenly between head and tail. With
    // maxChars 25, ten characters are kept on each side, 25 in all. Working on code points never
    // cuts a UTF-8 sequence.
    size_t keep = size_t(std::max(0, (maxChars - 5) / 2));
    return ucs4ToUtf8(chars.substr(0, keep)) + " ... " +
           ucs4ToUtf8(chars.substr(chars.size() - keep));
}

std::string decodeRemoteName(const std::string& raw, bool desktopUnix) {
    std::string guess = guessEncoding(raw);
    if (guess == "ASCII") return raw;
    // On a Unix desktop, valid UTF-8 is kept even when the guess says Latin-1.
    if ((guess == "UTF-8" || desktopUnix) && isValidUtf8(raw)) return raw;
    return decodeCodePage(raw, systemCodePage());
}

std::string encodeRemoteName(const std::string& utf8, bool desktopUnix) {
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

int64_t fileTimeToUnix(uint64_t fileTime) {
    // A FILETIME counts 10,000,000 ticks per second, and 11644473600 seconds lie between 1601 and
    // 1970.
    return int64_t(fileTime / 10000000ull) - 11644473600LL;
}

bool parseFindData(const uint8_t* record, size_t size, bool desktopUnix, FtpEntry& entry) {
    // The name starts after the 44 fixed bytes: attributes at 0, last-write time at 20 and size
    // high/low at 28 and 32.
    if (size < 44) return false;
    uint32_t attributes = le32(record);
    uint32_t timeLow = le32(record + 20), timeHigh = le32(record + 24);
    uint32_t sizeHigh = le32(record + 28), sizeLow = le32(record + 32);
    // Attribute bit 0x10 marks a directory.
    entry.folder = (attributes & 0x10) != 0;
    entry.size = int64_t(uint64_t(sizeHigh) << 32 | sizeLow);
    if (timeHigh != 0)
        entry.time = fileTimeToUnix(uint64_t(timeHigh) << 32 | timeLow);
    else if (timeLow != 0)
        entry.time = int64_t(timeLow);
    else
        entry.time.reset();
    size_t end = 44;
    while (end < size && record[end] != 0) end++;
    entry.raw.assign(reinterpret_cast<const char*>(record + 44), end - 44);
    std::string guess = guessEncoding(entry.raw);
    if (guess != "ASCII") logLine('v', "RfbProto", "guess: " + guess + "\t" + entry.raw);
    entry.name = decodeRemoteName(entry.raw, desktopUnix);
    return true;
}

bool isSafeRemoteName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    return true;
}

std::optional<int64_t> parseWireTime(const std::string& text) {
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    char tail = 0;
    // A sixth conversion succeeds only when text follows the minutes, so requiring exactly 5
    // rejects trailing characters.
    if (std::sscanf(text.c_str(), "%2d/%2d/%4d %2d:%2d%c", &month, &day, &year, &hour, &minute,
                    &tail) != 5)
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1601 || year > 9999 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // timegm reads the fields as UTC, matching formatWireTime.
    return int64_t(timegm(&tm));
}

std::string formatWireTime(int64_t unixSeconds) {
    std::time_t seconds = std::time_t(unixSeconds);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // Room for any int in each field, so the compiler can prove nothing is cut.
    char text[64];
    // The output has no seconds, so a round trip through parseWireTime drops them.
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    return text;
}

Bytes buildMessage(uint8_t contentType, uint16_t param, uint32_t size, const std::string& data) {
    // Byte 0 is the message type 7. Parameter bytes are little-endian, for example 0x0102 becomes
    // 02 01. Size and data length are big-endian at 4 and 8.
    Bytes b(12 + data.size(), 0);
    b[0] = 7;
    b[1] = contentType;
    b[2] = uint8_t(param);
    b[3] = uint8_t(param >> 8);
    putBigEndian32(b, 4, size);
    putBigEndian32(b, 8, uint32_t(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + 12);
    return b;
}

std::string formatSize(uint64_t bytes, int decimals, const char* localeName) {
    static const char* const units[] = {"Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    QLocale locale = localeName ? QLocale(QString::fromLatin1(localeName)) : QLocale();
    long double value = static_cast<long double>(bytes);
    int unit = 0;
    // Dividing stops at YB. For example, 1536 bytes becomes 1.5 in KB.
    while (value >= 1024 && unit < 8) {
        value /= 1024;
        ++unit;
    }
    QString num = locale.toString(double(value), 'f', unit > 0 ? decimals : 0);
    QString point = locale.decimalPoint();
    // Trailing zeros and a bare point are trimmed only when a decimal point exists, so "1.500"
    // becomes "1.5" and "1.000" becomes "1". Plain byte counts are printed without decimals.
    if (unit > 0 && num.contains(point)) {
        while (num.endsWith(QLatin1Char('0'))) num.chop(1);
        if (num.endsWith(point)) num.chop(point.size());
    }
    return (num + QLatin1Char(' ') + QLatin1String(units[unit])).toStdString();
}

std::string progressLine(int64_t done, int64_t total, int64_t elapsedMs) {
    done = std::max<int64_t>(0, done);
    // total is raised to at least done, so the percentage never exceeds 100.
    total = std::max(total, done);
    int percent = total > 0 ? int(done * 100 / total) : 100;
    std::string line = std::to_string(percent) + "%  " + formatSize(uint64_t(done), 1) + " of " +
                       formatSize(uint64_t(total), 1);
    if (elapsedMs <= 0 || done == 0) return line + "  -- B/s";
    double perSec = double(done) * 1000.0 / double(elapsedMs);
    line += "  " + formatSize(uint64_t(perSec), 1) + "/s";
    // For example, 50 MiB done of 100 MiB in 2000 ms gives 25 MiB/s and 2 seconds left, shown as
    // "0:02". At 3600 seconds or more the line adds hours.
    int64_t left = int64_t(double(total - done) / perSec + 0.5);
    char eta[32];
    if (left >= 3600)
        std::snprintf(eta, sizeof eta, "%lld:%02lld:%02lld", static_cast<long long>(left / 3600),
                      static_cast<long long>(left / 60 % 60), static_cast<long long>(left % 60));
    else
        std::snprintf(eta, sizeof eta, "%lld:%02lld", static_cast<long long>(left / 60),
                      static_cast<long long>(left % 60));
    return line + "  " + eta + " left";
}

std::string formatCount(int64_t count) {
    return QLocale().toString(qlonglong(count)).toStdString();
}

}  // namespace ftp
