// RecordSigner: the software P-256 signer and signature check, on OpenSSL 3's EVP interface.
#include "HaldimereCore/records/RecordSigner.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

namespace haldimere {

namespace {

// OpenSSL's name for P-256. It is used both when drawing a key and when building one from
// parameters, so every key here lies on the same curve.
constexpr const char* curveName = "prime256v1";
constexpr std::size_t scalarSize = 32;
// 1 format byte (0x04), then x and y at 32 bytes each: 1 + 32 + 32 = 65.
constexpr std::size_t publicKeySize = 65;

// One deleter for every OpenSSL type, so Owned<T> frees each object with its matching function by
// overload. BIGNUMs are cleared before they are freed because one of them holds the private
// scalar.
struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
template <typename T> using Owned = std::unique_ptr<T, Free>;

// Every failing step raises the same SigningError, so the message never says which step failed.
[[noreturn]] void signingFailed() {
    throw SigningError("The session record could not be signed.");
}

// Takes ownership of a raw key and turns null into SigningError, so callers pass keyFromParams'
// result straight in. The last copy of the pointer frees the key.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) {
    if (!key) signingFailed();
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Builds a P-256 key from OSSL parameters; `selection` says whether a private part is included.
EVP_PKEY* keyFromParams(OSSL_PARAM* params, int selection) {
    // Returns nullptr on any failure rather than throwing, so both the throwing signer and the
    // noexcept check can use it.
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &key, selection, params) <= 0)
        return nullptr;
    return key;
}

} // namespace

SoftwareSigner SoftwareSigner::generate() {
    // A compact-representable key: of the two points sharing the public x coordinate, its point
    // has the smaller y (of y and p - y). When the drawn scalar d misses that, n - d has it.
    Owned<EVP_PKEY> drawn(EVP_EC_gen(curveName));
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Owned<BIGNUM> p(BN_new()), otherY(BN_new());
    BIGNUM *d = nullptr, *y = nullptr;
    // EVP_PKEY_get_bn_param allocates `d`, which is handed to an owner at once so that later
    // failures still free it.
    if (!drawn || !group || !p || !otherY ||
        !EVP_PKEY_get_bn_param(drawn.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d))
        signingFailed();
    Owned<BIGNUM> scalar(d);
    if (!EVP_PKEY_get_bn_param(drawn.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y)) signingFailed();
    Owned<BIGNUM> ownY(y);
    // otherY = p - y, the y of the other point with the same x. For example, with p = 23 and y =
    // 20, otherY is 3; y is larger, so the scalar becomes n - d, which negates the public point to
    // (x, 3).
    if (!EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr) ||
        !BN_sub(otherY.get(), p.get(), y))
        signingFailed();
    if (BN_cmp(y, otherY.get()) > 0 &&
        !BN_sub(scalar.get(), EC_GROUP_get0_order(group.get()), scalar.get()))
        signingFailed();

    // BN_bn2binpad left-pads with zeros, so a scalar with leading zero bytes still fills all 32
    // bytes.
    std::uint8_t bytes[scalarSize];
    if (BN_bn2binpad(scalar.get(), bytes, sizeof bytes) != static_cast<int>(scalarSize))
        signingFailed();
    // The key is rebuilt through fromPrivateKey, so a generated key passes the same range check
    // and point derivation as an imported one. The stack copy of the scalar is wiped afterwards.
    SoftwareSigner signer = fromPrivateKey(bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return signer;
}

SoftwareSigner SoftwareSigner::fromPrivateKey(std::span<const std::uint8_t> scalar) {
    if (scalar.size() != scalarSize) signingFailed();
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Owned<BIGNUM> d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!group || !d) signingFailed();
    // Accepts only scalars from 1 to n - 1, where n is the group order; BN_bin2bn has already read
    // the bytes as big-endian.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        signingFailed();

    // OpenSSL does not derive the public point from a bare scalar, so compute it here.
    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    unsigned char encoded[publicKeySize];
    // Multiplying the generator by d gives the public point. point2oct returns the number of bytes
    // written, which must be 65 for the uncompressed form.
    if (!point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded,
                           sizeof encoded, nullptr) != publicKeySize)
        signingFailed();

    // The curve, the scalar and the point are pushed together so that fromdata with
    // EVP_PKEY_KEYPAIR yields a complete key that can both sign and export its public key.
    Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded,
                                          sizeof encoded))
        signingFailed();
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) signingFailed();
    return SoftwareSigner(share(keyFromParams(params.get(), EVP_PKEY_KEYPAIR)));
}

Bytes SoftwareSigner::publicKeyX963() const {
    Bytes point(publicKeySize);
    std::size_t length = 0;
    // Reads the encoding back from the key itself; any length other than 65 is treated as failure.
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        point.data(), point.size(), &length) <= 0 ||
        length != publicKeySize)
        signingFailed();
    return point;
}

Bytes SoftwareSigner::sign(std::string_view data) const {
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // The first call, with a null buffer, only reports the largest DER length.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) <= 0 ||
        EVP_DigestSign(context.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0)
        signingFailed();
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0)
        signingFailed();
    // DER integers drop leading zero bytes, so the actual signature can be shorter than that
    // bound.
    signature.resize(length);
    return signature;
}

bool isValidP256Signature(std::span<const std::uint8_t> publicKeyX963, std::string_view data,
                          std::span<const std::uint8_t> derSignature) noexcept {
    // Only the uncompressed form is accepted; OpenSSL would also take a compressed point.
    if (publicKeyX963.size() != publicKeySize || publicKeyX963[0] != 0x04) return false;
    Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                          publicKeyX963.data(), publicKeyX963.size()))
        return false;
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) return false;
    // Decoding the point checks that it lies on the curve.
    Owned<EVP_PKEY> key(keyFromParams(params.get(), EVP_PKEY_PUBLIC_KEY));
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    // A point that is not on the curve makes keyFromParams return null, which ends here with
    // false.
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0)
        return false;
    // Only 1 means a match; 0 for a mismatch and negative values for malformed DER both give
    // false.
    return EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

} // namespace haldimere
