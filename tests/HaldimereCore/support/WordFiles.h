// Word (.docx) files built in memory for tests: a zip archive written with libzip around a
// word/document.xml made from a body of paragraphs.
#pragma once

#include "ScratchFolder.h"

#include <zip.h>

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

namespace haldimere::testing {

// A zip archive holding `entries` (name to contents), deflated.
inline std::string zipOf(const std::map<std::string, std::string>& entries) {
    // The archive is written to a file in a scratch folder and then read back as bytes. libzip
    // only writes the file at zip_close.
    ScratchFolder folder;
    const auto file = folder.path() / "archive.zip";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("cannot create a zip archive");
    for (const auto& [name, contents] : entries) {
        // With freep 0, libzip neither copies nor frees the buffer and reads it at zip_close. The
        // caller's map must therefore outlive this function, which it does.
        zip_source_t* source = zip_source_buffer(archive, contents.data(), contents.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            // If adding fails, the unused source is freed and the archive is dropped without
            // writing anything.
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("cannot add to a zip archive");
        }
    }
    // A failure to write here is the only sign of an I/O error, because adds are only queued until
    // close.
    if (zip_close(archive) != 0) throw std::runtime_error("cannot write a zip archive");
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The prefix is a parameter so a body can use a prefix other than "w". Body tags must use the same
// prefix, since only that prefix is bound to the WordprocessingML namespace.
inline std::string wordDocument(const std::string& body, const std::string& prefix = "w") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<" + prefix +
           ":document xmlns:" + prefix +
           "=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
           "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"><" +
           prefix + ":body>" + body + "</" + prefix + ":body></" + prefix + ":document>";
}

// The result is a minimal archive: a placeholder content-types part plus the document part.
inline std::string docx(const std::string& body, const std::string& prefix = "w") {
    return zipOf(
        {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", wordDocument(body, prefix)}});
}

} // namespace haldimere::testing
