// A small RTF reader: the plain text of an RTF document, paragraphs ending in line feeds.
#include "RtfReader.h"

namespace haldimere::RtfReader {

std::string plainText(std::string_view bytes) {
    if (bytes.substr(0, 5) != "{\\rtf") throw Error("not an RTF document");
    throw Error("RTF reading is not available yet");
}

}  // namespace haldimere::RtfReader
