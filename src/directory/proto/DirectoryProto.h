#pragma once
// The directory service's line protocol: the message cipher, its checksum, field splitting,
// version comparison and line framing. Plain C++, shared by the client and the service.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dirproto {

// Must match on both ends of a connection; settings of the service in use.
struct CipherParams {
    std::string defaultKey = "724";  // used while no session key is set
    int offset = 11;                 // added modulo 256 to every byte
    int addend = 65;                 // subtracted from every byte before summing
};

// Windows-1250 bytes <-> UTF-8 text. Characters the code page lacks become "?".
std::string toCp1250(const std::string& utf8);
std::string fromCp1250(const std::string& bytes);

// Sum over the bytes of (b - addend), 32-bit, wrapping instead of overflowing.
int32_t textChecksum(const std::string& cp1250Bytes, int addend = CipherParams{}.addend);

// Enciphers the UTF-8 text into ",n,n,n...". An empty key means the default key.
std::string encipher(const std::string& key, const std::string& text, const CipherParams& p = {});
// Deciphers such a line back into UTF-8 text, or "" when the line is damaged, enciphered with
// another key or not a cipher text. An empty key means the default key.
std::string decipher(const std::string& key, const std::string& line, const CipherParams& p = {});

// The n-th field (1-based; 0 gives text unchanged) of a separated record, after trimming blanks
// and control characters from both ends of the whole text.
std::string splitField(const std::string& text, char separator, int n);

// True when version is at least minimum ("2.2" >= "1.14"; "1.14.2" < "1.14").
bool versionAtLeast(const std::string& version, const std::string& minimum);

// len characters drawn uniformly from a-z, A-Z, 0-9 with the system's cryptographic generator.
std::string randomKey(int len);

// A field value made safe to send: ";" and control characters become blanks.
std::string cleanField(const std::string& value);

// "YYYY.MM.DD HH:NN:SS" + "\u00a4" put in front of every message a client sends.
std::string timeStampPrefix();
// Removes that prefix when present (the service sees it on every request).
std::string stripTimeStamp(const std::string& payload);

// Splits a byte stream into lines (LF, a CR before it dropped) and joins pieces marked with "*"
// (a trailing "*": more follows; a leading "*": continues the previous piece) into one cipher
// text. Lines longer than maxLine make the stream unusable (overflow()).
class LineAssembler {
public:
    static constexpr size_t kMaxLine = 10485760;
    explicit LineAssembler(size_t maxLine = kMaxLine) : maxLine_(maxLine) {}
    // Feeds received bytes; complete cipher texts are appended to out.
    void feed(const char* data, size_t len, std::vector<std::string>& out);
    bool overflow() const { return overflow_; }
    size_t buffered() const { return partial_.size() + joined_.size(); }

private:
    void finishLine(std::string line, std::vector<std::string>& out);
    size_t maxLine_;
    std::string partial_;  // bytes of the current line
    std::string joined_;   // pieces of a "*"-continued message so far
    bool overflow_ = false;
};

}  // namespace dirproto
