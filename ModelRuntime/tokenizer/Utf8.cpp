// UTF-8 helpers: code point walking and the lossy repair of byte strings that decoding needs.
#include "ModelRuntime/tokenizer/Utf8.h"

namespace haldimere::runtime::tokenizer {

namespace {

// Length of the well-formed prefix of the sequence at `pos` (0 for a byte that cannot start
// one) and the full length that sequence needs, following the table of well-formed UTF-8.
struct SequenceScan {
    size_t valid = 0;
    size_t needed = 1;
};

// Second-byte limits follow the well-formed UTF-8 table. E0 needs A0..BF, which excludes overlong
// forms, and ED needs 80..9F, which excludes surrogates. F0 needs 90..BF and F4 needs 80..8F, so
// nothing exceeds U+10FFFF. Leads C0, C1 and F5..FF cannot start a sequence. For example
// "\xE2\x82" at the end of input gives valid 2, needed 3.
SequenceScan scanSequence(std::string_view s, size_t pos) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) return {1, 1};
    size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 1};
    }
    size_t valid = 1;
    while (valid < needed && pos + valid < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos + valid]);
        const bool ok = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++valid;
    }
    return {valid, needed};
}

} // namespace

size_t utf8SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// For example U+00E9 becomes C3 A9: 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t nextCodePoint(std::string_view text, size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length = utf8SequenceLength(lead);
    // A sequence cut off by the end of the text is taken as one byte, and its lead value is
    // returned as the code point.
    if (pos + length > text.size()) length = 1;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += length;
    return c;
}

bool isValidUtf8(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        const SequenceScan scan = scanSequence(bytes, pos);
        // A sequence truncated at the end also fails here, because valid stays below needed.
        if (scan.valid != scan.needed) return false;
        pos += scan.valid;
    }
    return true;
}

std::string repairUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        const SequenceScan scan = scanSequence(bytes, pos);
        if (scan.valid == scan.needed) {
            out.append(bytes.substr(pos, scan.valid));
            pos += scan.valid;
        } else {
            out += "\xEF\xBF\xBD";
            // The well-formed prefix of a broken sequence becomes one U+FFFD; a byte that cannot
            // start a sequence becomes one by itself. For example "\xE2\x82A" yields U+FFFD
            // followed by "A".
            pos += scan.valid == 0 ? 1 : scan.valid;
        }
    }
    return out;
}

} // namespace haldimere::runtime::tokenizer
