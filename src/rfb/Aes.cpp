#include "rfb/Aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "rfb/CryptoLegacy.h"
#include "rfb/RfbError.h"

namespace {

const EVP_CIPHER* aesCipher(size_t keyLen, bool ofb) {
    switch (keyLen) {
        case 16:
            return ofb ? EVP_aes_128_ofb() : EVP_aes_128_ecb();
        case 24:
            return ofb ? EVP_aes_192_ofb() : EVP_aes_192_ecb();
        case 32:
            return ofb ? EVP_aes_256_ofb() : EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

}  // namespace

void xorBytes(uint8_t* out, const uint8_t* in, const uint8_t* key, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        // A few pages ahead: the keystream was made on another core and is rarely in this
        // one's cache.
        _mm_prefetch(reinterpret_cast<const char*>(key + i + 4096), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(in + i + 4096), _MM_HINT_T0);
        __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
        __m128i d2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
        __m128i d3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
        d0 = _mm_xor_si128(d0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i)));
        d1 = _mm_xor_si128(d1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i + 16)));
        d2 = _mm_xor_si128(d2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i + 32)));
        d3 = _mm_xor_si128(d3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i + 48)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), d0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), d1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), d2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 48), d3);
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t d, k;
        std::memcpy(&d, in + i, 8);
        std::memcpy(&k, key + i, 8);
        d ^= k;
        std::memcpy(out + i, &d, 8);
    }
    for (; i < n; ++i) out[i] = uint8_t(in[i] ^ key[i]);
}

// The keystream of one OFB direction, made ahead on a thread into a ring of whole chunks. The
// producer writes only the free part of the ring and the consumer reads only the filled part;
// the counters that divide them change under the mutex, which hands each chunk over.
class OfbKeystreamAhead {
public:
    static constexpr size_t kChunk = 128 * 1024;

    OfbKeystreamAhead(const EVP_CIPHER* cipher, const Bytes& key, const uint8_t iv[16],
                      size_t window)
        : cap_((std::max(window, kChunk) + kChunk - 1) / kChunk * kChunk),
          ring_(new uint8_t[cap_]) {
        ctx_ = EVP_CIPHER_CTX_new();
        if (!ctx_ || EVP_EncryptInit_ex2(ctx_, cipher, key.data(), iv, nullptr) != 1) {
            EVP_CIPHER_CTX_free(ctx_);
            throw RfbError("AES: " + rfbcrypto::opensslErrorText());
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            EVP_CIPHER_CTX_free(ctx_);
            throw;
        }
    }

    ~OfbKeystreamAhead() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        space_.notify_all();
        ready_.notify_all();
        thread_.join();
        EVP_CIPHER_CTX_free(ctx_);
    }

    // out = in XOR the next n keystream bytes, waiting for the producer where it is behind.
    void apply(const uint8_t* in, uint8_t* out, size_t n) {
        while (n > 0) {
            size_t avail;
            {
                std::unique_lock<std::mutex> lk(m_);
                ready_.wait(lk, [&] { return made_ > used_ || failed_ || stop_; });
                if (made_ == used_) throw RfbError(failed_ ? "AES: " + error_ : "disconnected");
                avail = made_ - used_;
            }
            size_t at = used_ % cap_;
            size_t k = std::min({n, avail, cap_ - at});
            xorBytes(out, in, ring_.get() + at, k);
            in += k;
            out += k;
            n -= k;
            bool wake;
            {
                std::lock_guard<std::mutex> g(m_);
                used_ += k;
                wake = producerWaiting_ && cap_ - (made_ - used_) >= resumeAt_;
            }
            if (wake) space_.notify_one();
        }
    }

    size_t ready() const {
        std::lock_guard<std::mutex> g(m_);
        return made_ - used_;
    }

private:
    void run() {
        static const uint8_t kZeros[kChunk] = {};
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            // Once the ring is full the producer rests until three quarters of it are free: a
            // frame read from a full ring then wakes it once at most, late, rather than once per
            // chunk while the frame is being read.
            if (cap_ - (made_ - used_) < kChunk) {
                producerWaiting_ = true;
                space_.wait(lk, [&] { return stop_ || cap_ - (made_ - used_) >= resumeAt_; });
                producerWaiting_ = false;
            }
            if (stop_) return;
            uint8_t* out = ring_.get() + made_ % cap_;
            lk.unlock();
            // AES-OFB over zeros is the keystream itself.
            int outl = 0;
            bool ok = EVP_EncryptUpdate(ctx_, out, &outl, kZeros, int(kChunk)) == 1 &&
                      outl == int(kChunk);
            std::string err = ok ? std::string() : rfbcrypto::opensslErrorText();
            lk.lock();
            if (!ok) {
                failed_ = true;
                error_ = err;
                ready_.notify_all();
                return;
            }
            made_ += kChunk;
            ready_.notify_one();
        }
    }

    const size_t cap_;
    const size_t resumeAt_ = std::max(kChunk, cap_ / 4 * 3 / kChunk * kChunk);
    std::unique_ptr<uint8_t[]> ring_;
    evp_cipher_ctx_st* ctx_ = nullptr;  // the producer's alone once it runs
    mutable std::mutex m_;
    std::condition_variable ready_;  // keystream was made (or making it failed)
    std::condition_variable space_;  // keystream was used up (or the end came)
    uint64_t made_ = 0;              // bytes made since the start, under m_
    uint64_t used_ = 0;              // bytes used since the start, written under m_
    bool producerWaiting_ = false;
    bool stop_ = false;
    bool failed_ = false;
    std::string error_;
    std::thread thread_;
};

Aes::Aes(const Bytes& key) : key_(key) {
    const EVP_CIPHER* cipher = aesCipher(key_.size(), false);
    if (!cipher) throw RfbError("invalid key size (must be length 16, 24 or 32)");
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_EncryptInit_ex2(ctx_, cipher, key_.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = nullptr;
        throw RfbError("AES: " + rfbcrypto::opensslErrorText());
    }
}

Aes::~Aes() {
    EVP_CIPHER_CTX_free(ctx_);
}

Bytes Aes::encrypt(const Bytes& block) {
    if (block.size() != 16) throw RfbError("plaintext must be a block of size 16");
    Bytes out(16);
    encryptBlock(block.data(), out.data());
    return out;
}

void Aes::encryptBlock(const uint8_t in[16], uint8_t out[16]) {
    // ECB without padding: one block in gives one block out, the context stays reusable.
    int outl = 0;
    if (EVP_EncryptUpdate(ctx_, out, &outl, in, 16) != 1 || outl != 16)
        throw RfbError("AES: " + rfbcrypto::opensslErrorText());
}

AesOfb::AesOfb(const Bytes& key, const Bytes* iv) {
    if (iv && iv->size() != 16) throw RfbError("initialation vector iv must be of length 16");
    aes_ = std::make_unique<Aes>(key);  // checks the key size
    if (iv) std::memcpy(keystreamBlock_, iv->data(), 16);
    keystreamPos_ = 16;
    ofb_ = EVP_CIPHER_CTX_new();
    if (!ofb_ || EVP_EncryptInit_ex2(ofb_, aesCipher(key.size(), true), key.data(), keystreamBlock_,
                                     nullptr) != 1) {
        EVP_CIPHER_CTX_free(ofb_);
        ofb_ = nullptr;
        throw RfbError("AES: " + rfbcrypto::opensslErrorText());
    }
    std::memcpy(ofbChain_, keystreamBlock_, 16);
}

AesOfb::~AesOfb() {
    ahead_.reset();
    EVP_CIPHER_CTX_free(ofb_);
}

bool AesOfb::keepAhead(size_t window) {
    if (ahead_) return true;
    if (window == 0) return false;
    // The rest of the current block is still used from keystreamBlock_; the producer starts
    // with the block after it, as OFB re-seeded with that block gives.
    try {
        ahead_ = std::make_unique<OfbKeystreamAhead>(aesCipher(aes_->key().size(), true),
                                                     aes_->key(), keystreamBlock_, window);
    } catch (const std::system_error&) {
        return false;  // no thread: keep deciphering inline
    }
    return true;
}

size_t AesOfb::keystreamReady() const {
    return ahead_ ? ahead_->ready() : 0;
}

Bytes AesOfb::encrypt(const Bytes& plaintext) {
    Bytes out(plaintext);
    crypt(out.data(), out.size());
    return out;
}

void AesOfb::crypt(const uint8_t* in, uint8_t* out, size_t n) {
    if (!ahead_) {
        if (out != in && n > 0) std::memcpy(out, in, n);
        crypt(out, n);
        return;
    }
    while (n > 0 && keystreamPos_ < 16) {
        *out++ = uint8_t(*in++ ^ keystreamBlock_[keystreamPos_++]);
        --n;
    }
    ahead_->apply(in, out, n);
}

// The fields are the state: keystreamBlock_ is the current keystream block and
// keystreamPos_ the next byte of it to use. Whole blocks at a block boundary go through
// EVP's AES-OFB, re-seeded with keystreamBlock_ whenever its chaining value differs (after a
// keystream block was produced by hand); the rest is done block by block with aes_.
void AesOfb::crypt(uint8_t* data, size_t n) {
    // 1. Rest of the current keystream block.
    while (n > 0 && keystreamPos_ < 16) {
        *data++ ^= keystreamBlock_[keystreamPos_++];
        --n;
    }
    if (ahead_) {
        ahead_->apply(data, data, n);
        return;
    }
    // 2. Whole blocks in bulk.
    size_t bulk = n - n % 16;
    if (bulk > 0) {
        if (std::memcmp(ofbChain_, keystreamBlock_, 16) != 0) {
            if (EVP_EncryptInit_ex2(ofb_, nullptr, nullptr, keystreamBlock_, nullptr) != 1)
                throw RfbError("AES: " + rfbcrypto::opensslErrorText());
            std::memcpy(ofbChain_, keystreamBlock_, 16);
        }
        uint8_t lastIn[16];
        std::memcpy(lastIn, data + bulk - 16, 16);
        size_t done = 0;
        while (done < bulk) {
            int chunk = int(std::min<size_t>(bulk - done, size_t(1) << 30));
            int outl = 0;
            if (EVP_EncryptUpdate(ofb_, data + done, &outl, data + done, chunk) != 1 ||
                outl != chunk)
                throw RfbError("AES: " + rfbcrypto::opensslErrorText());
            done += size_t(chunk);
        }
        // The last keystream block = last output XOR last input.
        for (int i = 0; i < 16; ++i) keystreamBlock_[i] = uint8_t(data[bulk - 16 + i] ^ lastIn[i]);
        keystreamPos_ = 16;
        std::memcpy(ofbChain_, keystreamBlock_, 16);
        data += bulk;
        n -= bulk;
    }
    // 3. A partial block at the end: next keystream block by hand.
    if (n > 0) {
        aes_->encryptBlock(keystreamBlock_, keystreamBlock_);
        keystreamPos_ = 0;
        while (n > 0) {
            *data++ ^= keystreamBlock_[keystreamPos_++];
            --n;
        }
    }
}
