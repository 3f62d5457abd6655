// Fuzz target: any bytes given to the Word reader must end, in bounded time and memory, as text
// or as the reader's Error; never a crash or a hang, whatever the archive or its XML holds.
// Input that starts with "<" is taken as word/document.xml and packed into an archive first, so
// that mutations reach the XML walker instead of failing the archive's checksums.
#include "HaldimereCore/documents/DocxReader.h"

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A stored (not deflated) archive holding `xml` as word/document.xml.
std::string archiveOf(std::string_view xml) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!memory) std::abort();
    zip_source_keep(memory);
    zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
    zip_source_t* part = zip_source_buffer(archive, xml.data(), xml.size(), 0);
    const zip_int64_t index = zip_file_add(archive, "word/document.xml", part, 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (zip_close(archive) != 0) std::abort();
    std::string bytes;
    zip_stat_t info;
    if (zip_source_stat(memory, &info) != 0 || zip_source_open(memory) != 0) std::abort();
    bytes.resize(static_cast<std::size_t>(info.size));
    if (zip_source_read(memory, bytes.data(), info.size) != static_cast<zip_int64_t>(info.size))
        std::abort();
    zip_source_close(memory);
    zip_source_free(memory);
    zip_error_fini(&error);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace DocxReader = haldimere::DocxReader;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string bytes = input.starts_with('<') ? archiveOf(input) : std::string(input);
    try {
        (void)DocxReader::plainText(bytes);
    } catch (const DocxReader::Error&) {
        // Refusing damaged or foreign input is the expected outcome for most inputs.
    }
    return 0;
}
