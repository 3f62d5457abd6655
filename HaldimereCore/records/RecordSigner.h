// RecordSigner: how the session record is signed — a P-256 key that gives its public key in the
// uncompressed X9.63 form and DER-encoded ECDSA signatures over SHA-256.
#pragma once

#include "HaldimereCore/records/RecordErrors.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace haldimere {

using Bytes = std::vector<std::uint8_t>;

class RecordSigner {
  public:
    virtual ~RecordSigner() = default;
    // Where the key lives; written into the record as its key storage.
    virtual std::string storage() const = 0;
    // 65 bytes: 0x04, then x and y, 32 bytes each, big-endian.
    virtual Bytes publicKeyX963() const = 0;
    // DER (a sequence of r and s) ECDSA P-256 signature over the SHA-256 digest of `data`.
    virtual Bytes sign(std::string_view data) const = 0;
};

// A P-256 key held in memory, made for one export and never stored. The only signer on Linux,
// which has no secure element; records it signs say "software".
class SoftwareSigner final : public RecordSigner {
  public:
    // A freshly generated, compact-representable key (its public point is fixed by x alone).
    // Throws SigningError when the key cannot be made.
    static SoftwareSigner generate();
    // The key with the given 32-byte big-endian private scalar. Throws SigningError when the
    // scalar is not a valid P-256 private key (zero, or not below the group order).
    static SoftwareSigner fromPrivateKey(std::span<const std::uint8_t> scalar);

    std::string storage() const override { return "software"; }
    Bytes publicKeyX963() const override;
    Bytes sign(std::string_view data) const override;

  private:
    explicit SoftwareSigner(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_; // immutable once made, so copies may share it
};

// Whether `derSignature` is a valid ECDSA P-256 / SHA-256 signature of `data` under the
// uncompressed X9.63 public key. Every malformed input gives false; never throws.
bool isValidP256Signature(std::span<const std::uint8_t> publicKeyX963, std::string_view data,
                          std::span<const std::uint8_t> derSignature) noexcept;

} // namespace haldimere
