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
std::string ToCp1250(const std::string& utf8);
std::string FromCp1250(const std::string& bytes);

// Sum over the bytes of (b - addend), 32-bit, wrapping instead of overflowing.
int32_t TextChecksum(const std::string& cp1250Bytes, int addend = CipherParams{}.addend);

// muv 'E': enciphers the UTF-8 text mit into ",n,n,n..."; muv 'D': deciphers such a line back
// into UTF-8 text, or "" when the line is damaged, enciphered with another key or not a cipher
// text. An empty ckey means the default key.
std::string titkosit(char muv, const std::string& ckey, const std::string& mit,
                     const CipherParams& p = {});

// The n-th field (1-based; 0 gives text unchanged) of a separated record, after trimming blanks
// and control characters from both ends of the whole text.
std::string SplitField(const std::string& text, char separator, int n);

// True when version akt is at least version helyes ("2.2" >= "1.14"; "1.14.2" < "1.14").
bool ver_joe(const std::string& akt, const std::string& helyes);

// len characters drawn uniformly from a-z, A-Z, 0-9 with the system's cryptographic generator.
std::string RandomKey(int len);

// A field value made safe to send: ";" and control characters become blanks.
std::string CleanField(const std::string& value);

// "YYYY.MM.DD HH:NN:SS" + "\u00a4" put in front of every message a client sends.
std::string TimeStampPrefix();
// Removes that prefix when present (the service sees it on every request).
std::string StripTimeStamp(const std::string& payload);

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
