// One stored document of a matter as the store lists it: name, fingerprint, kind, pages and
// when it was added.
#pragma once

#include "HaldimereCore/documents/Ingest.h"
#include "HaldimereCore/store/Date.h"

#include <cstdint>
#include <string>

namespace haldimere {

struct DocumentInfo {
    std::int64_t id = 0;
    std::string name;
    std::string sha256;
    IngestedDocument::Kind kind = IngestedDocument::Kind::text;
    std::int64_t pages = 0;
    Date added;

    // "p. 7" for a PDF page, "§7" for a section of any other kind.
    std::string locator(std::int64_t page) const { return pageLocator(kind, page); }

    bool operator==(const DocumentInfo&) const = default;
};

} // namespace haldimere
