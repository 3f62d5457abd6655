// Reads the plain text of a Word (.docx) document from its word/document.xml part.
#include "DocxReader.h"

namespace haldimere::DocxReader {

std::string plainText(std::string_view) {
    throw Error("Word reading is not available yet");
}

}  // namespace haldimere::DocxReader
