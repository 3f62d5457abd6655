// The sentences the user sees for a file that cannot be read.
#include "HaldimereCore/documents/DocumentErrors.h"

#include <utility>

namespace haldimere {

namespace {

// The sentence is built before the base class exists, from the case and name alone; unreadable,
// and any value outside the enum, fall through to "couldn't be opened".
std::string sentence(IngestError::Case why, const std::string& name) {
    switch (why) {
    case IngestError::Case::unsupported:
        return name +
               ": this kind of file isn't supported. Use PDF, Word (.docx), RTF, text or Markdown.";
    case IngestError::Case::noTextLayer:
        return name + " has no text layer (it looks scanned). OCR isn't supported yet.";
    case IngestError::Case::unreadable:
        break;
    }
    return name + " couldn't be opened.";
}

} // namespace

// The base is initialised first, so sentence reads fileName before it is moved into fileName_.
IngestError::IngestError(Case why, std::string fileName)
    : std::runtime_error(sentence(why, fileName)), why_(why), fileName_(std::move(fileName)) {}

} // namespace haldimere
