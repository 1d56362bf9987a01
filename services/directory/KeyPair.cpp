/*
 * Loads the service's RSA key from the data folder, generating it on first start, keeps the public
 * PEM file in step with it, and decrypts clients' OAEP-wrapped session keys. Files are written
 * whole under a temporary name and linked into place, so concurrent starters all read back
 * whichever private key was linked first.
 */
#include "KeyPair.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "shared/ServiceLog.h"

namespace directory {

namespace {

std::string sslError() {
    unsigned long e = ERR_get_error();
    if (!e) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string privatePem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot encode the private key: " + sslError());
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied before the BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
}

std::string publicPemOf(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        throw std::runtime_error("cannot encode the public key: " + sslError());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
}

// Writes a file under a temporary name and links it into place, so a crash never leaves half a
// key and two instances starting at once agree on one. false when the name exists already.
bool createExclusive(const std::string& path, const std::string& content, mode_t mode) {
    // The process id keeps two starting processes off one temporary file.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
    ::fchmod(fd, mode);  // the umask must not widen or narrow it
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure too, so the loop cannot spin.
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(err));
        }
        off += size_t(n);
    }
    // The data reaches the disk before the name appears, so a crash cannot leave a partial key
    // under the real name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    // errno is saved first because unlink may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return true;
    if (err == EEXIST) return false;
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(err));
}

EVP_PKEY* parsePrivate(const std::string& pem, const std::string& path) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key) throw std::runtime_error("cannot read the private key " + path + ": " + sslError());
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        throw std::runtime_error(path + " does not hold an RSA key");
    }
    return key;
}

}  // namespace

KeyPair KeyPair::loadOrCreate(const std::string& dir) {
    std::string priv = dir + "/" + kPrivateName;
    std::string pub = dir + "/" + kPublicName;
    struct stat st {};
    if (::stat(priv.c_str(), &st) != 0) {
        // A stat failure other than a missing file, such as a denied directory, stops the start
        // instead of generating a key over one that exists but cannot be read.
        if (errno != ENOENT)
            throw std::runtime_error("cannot read " + priv + ": " + std::strerror(errno));
        EVP_PKEY* fresh = EVP_RSA_gen(2048);
        if (!fresh) throw std::runtime_error("cannot make an RSA key: " + sslError());
        std::string pem;
        try {
            pem = privatePem(fresh);
        } catch (...) {
            EVP_PKEY_free(fresh);
            throw;
        }
        EVP_PKEY_free(fresh);
        // On false another process linked its key first; this one is dropped, and the file on disk
        // is read below.
        if (createExclusive(priv, pem, 0600))
            service::logLine('i', "made a new RSA-2048 key pair in " + dir);
    } else if (st.st_mode & 077) {
        service::logLine('e', "warning: " + priv + " is readable by others; chmod 600 it");
    }
    KeyPair kp(parsePrivate(readFile(priv), priv));
    kp.publicPem_ = publicPemOf(kp.key_);
    // The public file follows the private key; an outdated or missing one is written anew.
    if (readFile(pub) != kp.publicPem_) {
        ::unlink(pub.c_str());
        createExclusive(pub, kp.publicPem_, 0644);
    }
    return kp;
}

KeyPair::~KeyPair() {
    EVP_PKEY_free(key_);
}

std::optional<std::string> KeyPair::decryptSessionKey(const std::string& base64) const {
    // Base64 without line breaks, as the client writes it; 2048 bits give 344 characters.
    if (base64.empty() || base64.size() % 4 != 0 || base64.size() > 4096) return std::nullopt;
    // Three bytes per four characters is the upper bound: 344 characters give 258 bytes.
    std::string raw(base64.size() / 4 * 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                        reinterpret_cast<const unsigned char*>(base64.data()), int(base64.size()));
    if (n < 0) return std::nullopt;
    size_t len = size_t(n);
    // EVP_DecodeBlock counts padding as zero bytes. A 256-byte block is 344 characters ending in
    // two '=', so 258 drops to 256.
    if (base64.size() >= 1 && base64.back() == '=') --len;
    if (base64.size() >= 2 && base64[base64.size() - 2] == '=') --len;
    raw.resize(len);

    // Each call makes its own context, so concurrent calls share only the key.
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    size_t outLen = 0;
    // With a null output buffer, the first decrypt call only reports the largest plaintext size
    // into outLen.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen,
                         reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) != 1) {
        // Errors are cleared so a rejected client block leaves nothing queued for a later sslError
        // to report.
        ERR_clear_error();
        return std::nullopt;
    }
    std::string out(outLen, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                         reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(outLen);
    return out;
}

}  // namespace directory
