// Fuzz target: any bytes given to the RTF reader must end, in bounded time, as valid UTF-8 text
// or as the reader's Error; never a crash, a hang or unbounded memory.
#include "HaldimereCore/documents/RtfReader.h"
#include "HaldimereCore/text/UnicodeText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace RtfReader = haldimere::RtfReader;
    try {
        const std::string text =
            RtfReader::plainText(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!haldimere::UnicodeText::isValidUTF8(text)) std::abort();
    } catch (const RtfReader::Error&) {
        // Refusing damaged or foreign input is the expected outcome for most inputs.
    }
    return 0;
}
