// Assembles a PDF file from its numbered objects (header, cross-reference table, trailer), for the
// tests and benchmarks that write small text PDFs of their own rather than carry sample files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace haldimere::testing {

// objects[0] is object 1 and must be the catalogue, which the trailer names as the root.
inline std::string pdfFromObjects(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

} // namespace haldimere::testing
