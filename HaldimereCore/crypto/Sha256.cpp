// SHA-256 through OpenSSL's digest interface; the only place the system computes one.
#include "HaldimereCore/crypto/Sha256.h"

#include "HaldimereCore/text/Hex.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace haldimere {

namespace {

// Every failed OpenSSL call in this file ends here, so a caller sees the same std::runtime_error
// whichever step failed.
[[noreturn]] void unavailable() {
    throw std::runtime_error("SHA-256 is unavailable");
}

} // namespace

// A throwing constructor never runs the destructor, so a context that was created but failed to
// initialise must be freed here before throwing.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        unavailable();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context_, data, size) != 1) unavailable();
}

// OpenSSL sets length to the digest size (32 bytes for SHA-256), which lowercaseHex turns into 64
// digits.
std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1) unavailable();
    return lowercaseHex(digest, length);
}

// One-shot EVP_Digest keeps no context, so this needs no Sha256 object.
std::string Sha256::hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        unavailable();
    }
    return lowercaseHex(digest, length);
}

} // namespace haldimere
