#pragma once
// The service's RSA key pair: made on first start in the data folder, the private key readable
// by its owner only, the public key as SubjectPublicKeyInfo PEM for clients.
#include <optional>
#include <string>

struct evp_pkey_st;

namespace directory {

class KeyPair {
public:
    static constexpr const char* kPrivateName = "directory-key.pem";
    static constexpr const char* kPublicName = "directory-pub.pem";

    // Loads the pair from dir, making it first when it is missing. Throws std::runtime_error.
    static KeyPair loadOrCreate(const std::string& dir);
    KeyPair(KeyPair&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
    KeyPair& operator=(KeyPair&&) = delete;
    ~KeyPair();

    // The session key a client sent: Base64 text of an RSA-OAEP block. nullopt when it does
    // not decrypt. Thread-safe.
    std::optional<std::string> decryptSessionKey(const std::string& base64) const;
    const std::string& publicPem() const { return publicPem_; }
    // The private key, for the TLS certificate made from it.
    evp_pkey_st* key() const { return key_; }

private:
    explicit KeyPair(evp_pkey_st* key) : key_(key) {}
    evp_pkey_st* key_ = nullptr;
    std::string publicPem_;
};

}  // namespace directory
