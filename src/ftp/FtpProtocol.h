#pragma once
// The wire side of UltraVNC file transfer (RFB message type 7) that needs no state: content
// types, limits, the listing record, name and time helpers.
#include <cstdint>
#include <optional>
#include <string>

#include "rfb/IoHandler.h"

namespace ftp {

enum ContentType : uint8_t {
    kDirContentRequest = 1,
    kDirPacket = 2,
    kFileTransferRequest = 3,
    kFileHeader = 4,
    kFilePacket = 5,
    kEndOfFile = 6,
    kAbortFileTransfer = 7,
    kFileTransferOffer = 8,
    kFileAcceptHeader = 9,
    kCommand = 10,
    kCommandReturn = 11,
    kFileChecksums = 12,
    kFileTransferAccess = 14,
    kFileTransferSessionStart = 15,
    kFileTransferSessionEnd = 16,
};

// Parameters of directory packets, commands and their answers.
enum : int {
    kADirectory = 1,
    kRDirContent = 1,
    kRDrivesList = 2,
    kADrivesList = 3,
    kCDirCreate = 1,
    kCFileDelete = 4,
    kCFileRename = 5,
    kADirCreate = 4,
    kAFileDelete = 7,
    kAFileRename = 8,
};

// Chunks we send hold at most this many bytes before compression.
constexpr size_t kChunkSize = 8192;
// Upper bounds for what a server announces. Texts and listing records are small; chunks
// hold 8 KiB before compression, so 1 MiB leaves room for any server and still bounds memory.
constexpr uint32_t kMaxTextLength = 64 * 1024;
constexpr uint32_t kMaxChunkLength = 1024 * 1024;

inline constexpr const char* kDirMarker = "!UVNCDIR-";
inline constexpr const char* kPartMarker = "!UVNCPFT-";

// One entry of a remote listing. raw is the name's bytes as the server sent them: requests for
// the entry use them, so a name in any encoding can be fetched, renamed and deleted.
struct FtpEntry {
    std::string raw;
    std::string name;  // UTF-8 for display
    bool folder = false;
    int64_t size = 0;
    std::optional<int64_t> time;  // seconds since 1970, UTC
};

// "ASCII", "UTF-8" or "ISO-8859-1", over the bytes up to the first zero byte.
std::string guessEncoding(const std::string& bytes);
// fileName when at most maxChars characters long, else its head, " ... " and its tail.
std::string shortenFileName(const std::string& fileName, int maxChars);

// Parses one Windows find-data record; false when it is too short to hold one. The entry's raw
// name is empty when the record has no name.
bool parseFindData(const uint8_t* record, size_t size, bool desktopUnix, FtpEntry& entry);
// A name a server may give for an entry of a folder: not empty, not "." or "..", without a
// path separator, drive prefix or control character.
bool isSafeRemoteName(const std::string& utf8Name);

// A byte count with a unit stepping by 1024 ("Bytes", "KB" to "YB") and up to decimals places,
// trailing zeros dropped, in the number format of the given locale (the system's by default):
// "1.5 KB" in English, "1,5 KB" in German, "1,023.5 MB" with the English group separator.
std::string formatSize(uint64_t bytes, int decimals = 3, const char* localeName = nullptr);
// The command line's progress line: percent, bytes so far of the total, speed and time left
// ("45%  135 MB of 300 MB  64.2 MB/s  0:03 left").
std::string progressLine(int64_t done, int64_t total, int64_t elapsedMs);
// A count with the locale's group separators ("300,000,000" in English).
std::string formatCount(int64_t count);

// "MM/DD/YYYY HH:NN" in UTC to seconds since 1970; nothing when the text does not parse.
std::optional<int64_t> parseWireTime(const std::string& text);
std::string formatWireTime(int64_t unixSeconds);
// A Windows FILETIME (100 ns since 1601) to seconds since 1970.
int64_t fileTimeToUnix(uint64_t fileTime);

// Bytes of text as the client writes them: UTF-8 for a Unix desktop, else the system code
// page (plain ASCII either way when every character is below 128).
std::string encodeRemoteName(const std::string& utf8, bool desktopUnix);
// A name from the server: UTF-8 when it looks like UTF-8 (or the desktop is Unix and it is
// valid), else the system code page.
std::string decodeRemoteName(const std::string& raw, bool desktopUnix);

// Builds one type-7 message without the doubled type of the encrypted stream (the stream adds
// it): type, content type, parameter (little-endian), size, length and data.
Bytes buildMessage(uint8_t contentType, uint16_t param, uint32_t size, const std::string& data);

}  // namespace ftp
