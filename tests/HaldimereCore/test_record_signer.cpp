// The software signer: fixed-key public keys, a published signature vector, and round trips.
#include "HaldimereCore/records/RecordSigner.h"
#include "HexBytes.h"

#include <gtest/gtest.h>

using haldimere::testing::hexBytes;

using haldimere::Bytes;
using haldimere::isValidP256Signature;
using haldimere::SigningError;
using haldimere::SoftwareSigner;

namespace {

// The deterministic-ECDSA test key for P-256 with its signature of "sample" under SHA-256.
const Bytes sampleKey =
    hexBytes("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
const Bytes samplePublic =
    hexBytes("0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
             "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
// The signature is in DER form, the encoding that sign produces and isValidP256Signature reads.
const Bytes sampleSignature =
    hexBytes("3046"
             "022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
             "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");

} // namespace

// fromPrivateKey derives the public key from the scalar alone, so each fixed scalar has one known
// point. storage() reports "software" for this signer.
TEST(RecordSigner, PublicKeyOfFixedPrivateKeys) {
    const std::pair<Bytes, Bytes> cases[] = {
        // The scalar 1 gives the curve's base point.
        {hexBytes("0000000000000000000000000000000000000000000000000000000000000001"),
         hexBytes("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                  "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")},
        {sampleKey, samplePublic},
    };
    for (const auto& [scalar, expected] : cases) {
        SoftwareSigner signer = SoftwareSigner::fromPrivateKey(scalar);
        EXPECT_EQ(signer.publicKeyX963(), expected);
        EXPECT_EQ(signer.storage(), "software");
    }
}

// The message must match byte for byte. Changing only the case of the first letter already makes
// the published signature fail.
TEST(RecordSigner, PublishedSignatureVerifies) {
    EXPECT_TRUE(isValidP256Signature(samplePublic, "sample", sampleSignature));
    EXPECT_FALSE(isValidP256Signature(samplePublic, "Sample", sampleSignature));
    EXPECT_FALSE(isValidP256Signature(samplePublic, "test", sampleSignature));
}

// generate draws a fresh key on each call, so two signers must not share a public key.
TEST(RecordSigner, SignaturesRoundTripAndBindKeyAndMessage) {
    SoftwareSigner signer = SoftwareSigner::generate();
    SoftwareSigner other = SoftwareSigner::generate();
    const Bytes key = signer.publicKeyX963();
    // The key is in uncompressed X9.63 form: 0x04 followed by the 32-byte x and the 32-byte y.
    ASSERT_EQ(key.size(), 65u);
    EXPECT_EQ(key[0], 0x04);
    EXPECT_NE(key, other.publicKeyX963());

    // The messages are an empty string, a short JSON text and 65,536 bytes (1 << 16).
    for (std::string message :
         {std::string(), std::string("{\"a\":1}"), std::string(1 << 16, 'x')}) {
        Bytes signature = signer.sign(message);
        EXPECT_EQ(signature[0], 0x30); // a DER sequence
        // A signature verifies only under its own signer's key and only for the exact message; one
        // trailing space is enough to fail.
        EXPECT_TRUE(isValidP256Signature(key, message, signature));
        EXPECT_FALSE(isValidP256Signature(other.publicKeyX963(), message, signature));
        EXPECT_FALSE(isValidP256Signature(key, message + " ", signature));
    }
    // A copy shares the key.
    SoftwareSigner copy = signer;
    // The copy signs with the same key, so its signature verifies under the original's public key.
    EXPECT_TRUE(isValidP256Signature(key, "m", copy.sign("m")));
    // The fixed key signs verifiably too (ECDSA signatures themselves are randomised).
    EXPECT_TRUE(isValidP256Signature(samplePublic, "sample",
                                     SoftwareSigner::fromPrivateKey(sampleKey).sign("sample")));
}

// Each generated key must have y no larger than p - y. The loop below computes p - y without
// big-number support.
TEST(RecordSigner, GeneratedKeysAreCompactRepresentable) {
    // y must be the smaller of y and p - y; half of all drawn keys need the negated scalar.
    const Bytes prime =
        hexBytes("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    for (int i = 0; i < 16; ++i) {
        const Bytes key = SoftwareSigner::generate().publicKeyX963();
        // y is the last 32 bytes of the 65-byte key, after the prefix byte and x.
        Bytes y(key.begin() + 33, key.end()), otherY(32);
        int borrow = 0;
        // This is schoolbook subtraction from the least significant (last) byte upward. When prime
        // byte - y byte - borrow is negative, 256 is added and a borrow carries. For example, 0x00
        // - 0x01 gives 0xff with borrow 1.
        for (int b = 31; b >= 0; --b) {
            int difference = prime[b] - y[b] - borrow;
            borrow = difference < 0;
            otherY[b] = static_cast<std::uint8_t>(difference + (borrow ? 256 : 0));
        }
        // Comparing byte vectors of equal length is lexicographic, which matches numeric order for
        // big-endian values.
        EXPECT_LE(y, otherY); // big-endian byte order is numeric order
    }
}

// Every case must throw SigningError: zero, the group order, one above it, a value one byte long
// and a value 33 bytes long.
TEST(RecordSigner, InvalidPrivateScalarsAreRefused) {
    const Bytes cases[] = {
        hexBytes("0000000000000000000000000000000000000000000000000000000000000000"),
        // the group order, and one above it
        hexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
        hexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552"),
        hexBytes("01"),
        Bytes(33, 0x01),
    };
    for (const Bytes& scalar : cases)
        EXPECT_THROW(SoftwareSigner::fromPrivateKey(scalar), SigningError);
}

// Every malformed key must make verification return false rather than throw. The keys are: empty,
// compressed, with y's last bit flipped so the point leaves the curve, with a hybrid prefix, 65
// bytes of 0x04, and one byte short.
TEST(RecordSigner, MalformedKeysAndSignaturesVerifyFalse) {
    Bytes compressed(samplePublic.begin(), samplePublic.begin() + 33);
    // A compressed key keeps only x and puts y's parity in the prefix: 0x02 for even y, 0x03 for
    // odd y.
    compressed[0] = 0x02 | (samplePublic.back() & 1);
    Bytes offCurve = samplePublic;
    offCurve[64] ^= 0x01;
    Bytes hybrid = samplePublic;
    // A hybrid key keeps both coordinates but uses prefix 0x06 or 0x07 for y's parity.
    hybrid[0] = 0x06 | (samplePublic.back() & 1);
    const Bytes badKeys[] = {
        {},     compressed,      offCurve,
        hybrid, Bytes(65, 0x04), Bytes(samplePublic.begin(), samplePublic.end() - 1)};
    for (const Bytes& key : badKeys)
        EXPECT_FALSE(isValidP256Signature(key, "sample", sampleSignature));

    // The bad signatures are: one extra byte after the DER sequence, a bit flipped at byte 40, the
    // last byte cut off, and 72 bytes of 0x30. Each must be rejected, not accepted by reading a
    // valid prefix.
    Bytes trailing = sampleSignature;
    trailing.push_back(0x00);
    Bytes flipped = sampleSignature;
    flipped[40] ^= 0x01;
    Bytes truncated(sampleSignature.begin(), sampleSignature.end() - 1);
    const Bytes badSignatures[] = {{}, trailing, flipped, truncated, Bytes(72, 0x30)};
    for (const Bytes& signature : badSignatures)
        EXPECT_FALSE(isValidP256Signature(samplePublic, "sample", signature));
}
