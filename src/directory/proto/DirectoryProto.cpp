/*
 * Implements the directory line protocol on plain byte strings. encipher turns text into
 * Windows-1250 bytes and appends '#' and the decimal checksum. It then XORs with the repeating
 * key, reverses the bytes and writes each one plus the offset as ',n'. decipher undoes these steps
 * in reverse order and returns "" on any mismatch. LineAssembler feeds it complete lines.
 */
#include "directory/proto/DirectoryProto.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "common/CodePage.h"

namespace dirproto {

namespace {

constexpr int kCp1250 = 1250;
constexpr size_t kMaxCheckChars = 255;
const char kCurrencySign[] = "\xC2\xA4";  // U+00A4, one byte (0xA4) in Windows-1250

std::string decimal(int32_t v) {
    return std::to_string(v);
}

}  // namespace

std::string toCp1250(const std::string& utf8) {
    return encodeCodePage(utf8, kCp1250);
}
std::string fromCp1250(const std::string& bytes) {
    return decodeCodePage(bytes, kCp1250);
}

int32_t textChecksum(const std::string& cp1250Bytes, int addend) {
    // Wraps like the 32-bit sum of the other end instead of overflowing.
    uint32_t sum = 0;
    for (unsigned char b : cp1250Bytes)
        sum += static_cast<uint32_t>(static_cast<int32_t>(b) - addend);
    return static_cast<int32_t>(sum);
}

namespace {
// The key as the other end uses it: Windows-1250 bytes, the default one when none is set.
std::string cipherKey(const std::string& key, const CipherParams& p) {
    return toCp1250(key.empty() ? p.defaultKey : key);
}

void applyKey(std::string& data, const std::string& key) {
    if (key.empty()) return;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(data[i] ^ key[i % key.size()]);
}
}  // namespace

std::string encipher(const std::string& key, const std::string& text, const CipherParams& p) {
    const auto offset = static_cast<unsigned>(p.offset) & 0xFFu;
    const std::string payload = toCp1250(text);
    // The checksum covers only the payload bytes, not the '#' or its digits.
    std::string data = payload + "#" + decimal(textChecksum(payload, p.addend));
    applyKey(data, cipherKey(key, p));
    std::reverse(data.begin(), data.end());
    std::string out;
    out.reserve(data.size() * 4);
    for (unsigned char b : data) {
        out += ',';
        // Example: byte 250 with offset 11 gives (250 + 11) & 255 = 5, written as ',5'.
        out += std::to_string((b + offset) & 0xFFu);
    }
    return out;
}

std::string decipher(const std::string& key, const std::string& line, const CipherParams& p) {
    const auto offset = static_cast<unsigned>(p.offset) & 0xFFu;
    // Every enciphered line starts with a comma, so anything else is rejected at once.
    if (line.empty() || line[0] != ',') return {};
    std::string data;
    data.reserve(line.size() / 2);
    unsigned value = 0;
    bool inNumber = false;
    for (char c : line) {
        if (c >= '0' && c <= '9') {
            // Only the value modulo 256 matters, so a long digit run cannot overflow.
            value = (value * 10 + static_cast<unsigned>(c - '0')) & 0xFFu;
            inNumber = true;
        } else if (inNumber) {
            data += static_cast<char>(value);
            value = 0;
            inNumber = false;
        }
    }
    if (inNumber) data += static_cast<char>(value);
    for (auto& b : data) b = static_cast<char>((static_cast<unsigned char>(b) - offset) & 0xFFu);
    std::reverse(data.begin(), data.end());
    applyKey(data, cipherKey(key, p));

    // The check is made on the bytes themselves, so code page holes cannot break it.
    const size_t hash = data.rfind('#');
    if (hash == std::string::npos) return {};
    const std::string payload = data.substr(0, hash);
    const std::string check = data.substr(hash + 1, kMaxCheckChars);
    if (check != decimal(textChecksum(payload, p.addend))) return {};
    return fromCp1250(payload);
}

std::string splitField(const std::string& text, char separator, int n) {
    if (n == 0) return text;
    auto isTrim = [](unsigned char c) { return c <= 0x20; };
    size_t b = 0, e = text.size();
    while (b < e && isTrim(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && isTrim(static_cast<unsigned char>(text[e - 1]))) --e;
    // Text made only of blanks and control characters comes back untouched, not as an empty field.
    if (b == e) return text;
    std::string t = text.substr(b, e - b);
    if (t.back() != separator) t += separator;
    if (t.front() != separator) t.insert(t.begin(), separator);
    // Example: ' a;b;c ' with ';' and n = 2 becomes ';a;b;c;'. The loop stops at the ';' at index
    // 2, the next one is at 4, and the field is 'b'. An n past the last field finds no closing
    // separator and gives "".
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        start = t.find(separator, i == 0 ? 0 : start + 1);
        if (start == std::string::npos) return {};
    }
    const size_t end = t.find(separator, start + 1);
    if (end == std::string::npos) return {};
    return t.substr(start + 1, end - start - 1);
}

namespace {

// A version part as a whole number; anything else, and values beyond 32 bits, count as 0.
long long versionPart(const std::string& raw) {
    std::string s;
    for (char c : raw)
        if (c != ' ') s += c;
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i == s.size()) return 0;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        v = v * 10 + (s[i] - '0');
        // Stopping only above 2147483648 keeps v small and still lets '-2147483648' through; the
        // positive bound is checked after the sign is applied.
        if (v > 2147483648LL) return 0;
    }
    v = negative ? -v : v;
    if (v > 2147483647LL) return 0;
    return v;
}

void splitVersion(const std::string& v, long long& major, long long& minor) {
    const size_t dot = v.find('.');
    // Without a dot the whole text is the minor part and major is 0, so '7' compares as major 0,
    // minor 7.
    if (dot == std::string::npos) {
        major = versionPart("");
        minor = versionPart(v.substr(0, 10));
    } else {
        major = versionPart(v.substr(0, dot));
        // '1.14.2' gives minor versionPart('14.2'), which is 0 because of the second dot.
        minor = versionPart(v.substr(dot + 1, 10));
    }
}

}  // namespace

bool versionAtLeast(const std::string& version, const std::string& minimum) {
    long long major, minor, minMajor, minMinor;
    splitVersion(version, major, minor);
    splitVersion(minimum, minMajor, minMinor);
    return major > minMajor || (major == minMajor && minor >= minMinor);
}

std::string randomKey(int len) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned kCount = 62;
    constexpr unsigned kLimit =
        256 - 256 % kCount;  // rejection keeps every character equally likely
    std::string out;
    out.reserve(static_cast<size_t>(std::max(len, 0)));
    unsigned char buf[64];
    while (static_cast<int>(out.size()) < len) {
        // A failing generator throws instead of returning a shorter key.
        if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("random generator failed");
        for (unsigned char b : buf) {
            // kLimit is 256 - 256 % 62 = 248. Bytes 0 to 247 map exactly four times onto each
            // character, and 248 to 255 are skipped.
            if (b >= kLimit) continue;
            out += kChars[b % kCount];
            if (static_cast<int>(out.size()) == len) break;
        }
    }
    return out;
}

std::string cleanField(const std::string& value) {
    std::string out = value;
    for (auto& c : out) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above are kept, so UTF-8 sequences pass unchanged and the length never
        // changes.
        if (c == ';' || u < 0x20 || u == 0x7F) c = ' ';
    }
    return out;
}

std::string timeStampPrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&now, &tmv);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y.%m.%d %H:%M:%S", &tmv);
    return std::string(buf) + kCurrencySign;
}

std::string stripTimeStamp(const std::string& payload) {
    const size_t mark = payload.find(kCurrencySign);
    // The strftime format always yields 19 characters, so only a sign at index 19 marks a real
    // prefix. A sign anywhere else stays in the text.
    if (mark == 19) return payload.substr(mark + std::strlen(kCurrencySign));
    return payload;
}

void LineAssembler::feed(const char* data, size_t len, std::vector<std::string>& out) {
    // Overflow is permanent: once it is set, every later feed returns at once and nothing more is
    // assembled.
    if (overflow_) return;
    size_t pos = 0;
    while (pos < len) {
        const void* nl = std::memchr(data + pos, '\n', len - pos);
        const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : len;
        partial_.append(data + pos, end - pos);
        // The limit is checked before the LF arrives, so a line that never ends cannot grow the
        // buffer without bound.
        if (partial_.size() > maxLine_ + 1) {  // +1: the CR before the LF
            overflow_ = true;
            partial_.clear();
            joined_.clear();
            return;
        }
        // Without an LF the bytes stay in partial_ until a later feed brings the rest.
        if (!nl) break;
        std::string line;
        line.swap(partial_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        finishLine(std::move(line), out);
        if (overflow_) return;
        pos = end + 1;
    }
}

void LineAssembler::finishLine(std::string line, std::vector<std::string>& out) {
    // Example: lines 'ab*' and '*cd' give 'abcd'. A line 'xy' with no leading '*' after 'ab*'
    // drops 'ab' and gives 'xy'.
    const bool continues = !line.empty() && line.front() == '*';
    if (continues)
        line.erase(0, 1);
    else
        joined_.clear();  // a fresh message abandons unfinished pieces
    const bool more = !line.empty() && line.back() == '*';
    if (more) line.pop_back();
    joined_ += line;
    if (joined_.size() > maxLine_) {
        overflow_ = true;
        joined_.clear();
        return;
    }
    if (more) return;
    // An empty joined message emits nothing.
    if (!joined_.empty()) out.push_back(std::move(joined_));
    joined_.clear();
}

}  // namespace dirproto
