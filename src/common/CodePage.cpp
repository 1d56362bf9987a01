/*
 * Converts text between UTF-8 and 8-bit code pages through iconv, checks UTF-8 for validity, and
 * converts between UTF-8 and code points. The code page for remote text is one atomic shared by
 * all threads and read on each decodeRemoteText or encodeRemoteText call. Code page 65001 returns
 * the input unchanged, so UTF-8 never reaches iconv. convert and utf8ToUcs4 replace bad input and
 * carry on rather than fail.
 */
#include "common/CodePage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> gCodePage{1252};

// Builds iconv's encoding names: 1252 gives "CP1252", 65001 gives "UTF-8".
std::string iconvName(int cp) {
    if (cp == 65001) return "UTF-8";
    return "CP" + std::to_string(cp);
}

// Converts with iconv, replacing what cannot be converted by `bad`.
std::string convert(const std::string& in, const char* to, const char* from, const std::string& bad,
                    size_t badInputWidth) {
    iconv_t cd = iconv_open(to, from);
    // A code page iconv does not know leaves the input as it was, unconverted.
    if (cd == (iconv_t)-1) return in;
    std::string out;
    out.reserve(in.size() * 2);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[1024];
    while (srcLeft > 0) {
        char* dst = buf;
        // The fixed buffer is drained into out after each iconv call; E2BIG only means it filled
        // up, so the loop calls iconv again from where src stopped.
        size_t dstLeft = sizeof buf;
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, dst - buf);
        if (r == (size_t)-1) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: skip the offending input unit.
            out += bad;
            // badInputWidth bounds the skip: 1 for code-page input, where each byte is one unit,
            // up to 4 for UTF-8 input.
            size_t skip = std::min(srcLeft, badInputWidth);
            if (badInputWidth > 1 && from == std::string("UTF-8")) {
                // Skip the lead byte and only the continuation bytes that follow it, so that
                // broken input never swallows the valid text behind it.
                unsigned char c = static_cast<unsigned char>(*src);
                // Sequence length from the lead byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4; a
                // stray continuation byte (below 0xC0) gives 1.
                size_t len = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                skip = 1;
                // Example: input E2 41 with E2 rejected: len is 3, but 41 is no continuation byte,
                // so only E2 is skipped and the "A" is kept.
                while (skip < len && skip < srcLeft &&
                       (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80)
                    skip++;
            }
            src += skip;
            srcLeft -= skip;
            // Resets the conversion state after a skip, so a stateful converter starts clean on
            // the next unit.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}
}  // namespace

int systemCodePage() {
    return gCodePage.load();
}
void setSystemCodePage(int cp) {
    gCodePage.store(cp);
}

std::string decodeCodePage(const std::string& bytes, int cp) {
    // 65001 input is returned as it is, without validation.
    if (cp == 65001) return bytes;
    return convert(bytes, "UTF-8", iconvName(cp).c_str(), "\xEF\xBF\xBD", 1);
}

std::string encodeCodePage(const std::string& utf8, int cp) {
    if (cp == 65001) return utf8;
    return convert(utf8, iconvName(cp).c_str(), "UTF-8", "?", 4);
}

bool isValidUtf8(const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is invalid.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; k++) {
            unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms (C0 80 for NUL), UTF-16 surrogate values and anything past
        // U+10FFFF, so only shortest well-formed encodings pass.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string decodeRemoteText(const std::string& bytes, bool utf8) {
    // Bytes claimed as UTF-8 that fail validation are decoded with the code page instead.
    if (utf8 && isValidUtf8(bytes)) return bytes;
    return decodeCodePage(bytes, systemCodePage());
}

std::string encodeRemoteText(const std::string& utf8, bool asUtf8) {
    if (asUtf8) return utf8;
    return encodeCodePage(utf8, systemCodePage());
}

std::u32string utf8ToUcs4(const std::string& s) {
    std::u32string out;
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = s[i];
        // 0 marks bytes that cannot start a sequence: continuation bytes and 0xF8 and above.
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        if (len == 0 || i + len > n) {
            out += U'\uFFFD';
            // On any error only one byte is consumed, so the bytes after a bad lead are read again
            // as new sequences: C3 41 gives U+FFFD then "A".
            i++;
            continue;
        }
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (size_t k = 1; k < len; k++) {
            unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) ok = false;
            // Bytes are still shifted in after a bad one; ok alone decides, and cp is dropped when
            // it is false.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                   (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out += U'\uFFFD';
            i++;
            continue;
        }
        out += char32_t(cp);
        i += len;
    }
    return out;
}

std::string ucs4ToUtf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        uint32_t cp = c;
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            // Example: U+00E9 is below 0x800, giving 0xC0|3 = C3 and 0x80|0x29 = A9.
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}
