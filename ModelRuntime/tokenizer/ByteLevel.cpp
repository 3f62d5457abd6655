// The byte-level alphabet: printable bytes stand for themselves, the 68 others (controls,
// space, DEL, NBSP, soft hyphen...) move to U+0100 onwards in byte order.
#include "ModelRuntime/tokenizer/ByteLevel.h"

#include <array>

#include "ModelRuntime/tokenizer/Utf8.h"

namespace haldimere::runtime::tokenizer {

namespace {

struct Alphabet {
    std::array<std::string, 256> byteToText;
    std::array<int, 324> codePointToByte{}; // stand-ins are all below U+0144

    Alphabet() {
        codePointToByte.fill(-1);
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            const char32_t c = printable ? static_cast<char32_t>(b) : next++;
            appendUtf8(byteToText[b], c);
            codePointToByte[c] = b;
        }
    }
};

const Alphabet& alphabet() {
    static const Alphabet instance;
    return instance;
}

} // namespace

std::string bytesToByteLevel(std::string_view bytes) {
    const Alphabet& a = alphabet();
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes)
        out += a.byteToText[static_cast<unsigned char>(c)];
    return out;
}

std::optional<unsigned char> byteLevelToByte(char32_t codePoint) {
    const Alphabet& a = alphabet();
    if (codePoint >= a.codePointToByte.size() || a.codePointToByte[codePoint] < 0)
        return std::nullopt;
    return static_cast<unsigned char>(a.codePointToByte[codePoint]);
}

} // namespace haldimere::runtime::tokenizer
