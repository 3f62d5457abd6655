// The safetensors weight format: an 8-byte little-endian header length, a JSON header naming
// each tensor's type, shape and byte range, then the raw data, read in place through mmap.
#pragma once

#include "ModelRuntime/io/MappedFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace haldimere::runtime {

enum class TensorType { boolean, u8, i8, i16, u16, f16, bf16, i32, u32, f32, f64, i64, u64 };

// Bytes per element; every type the format allows here has a whole number of bytes.
size_t tensorTypeSize(TensorType type);
const char* tensorTypeName(TensorType type);

// One tensor of a file. `data` points into the mapping and may be unaligned: read it with
// memcpy or unaligned loads.
struct TensorView {
    std::string name;
    TensorType type = TensorType::f32;
    std::vector<int64_t> shape;
    const std::byte* data = nullptr;
    size_t bytes = 0;

    int64_t elementCount() const;
};

// Where a tensor lies, before the file is mapped (used by the parser and its fuzzer).
struct TensorRecord {
    std::string name;
    TensorType type = TensorType::f32;
    std::vector<int64_t> shape;
    uint64_t begin = 0; // relative to the start of the data buffer
    uint64_t end = 0;
};

struct SafeTensorsHeader {
    uint64_t dataStart = 0;            // 8 + header length
    std::vector<TensorRecord> tensors; // in the order of their byte ranges
    std::map<std::string, std::string> metadata;
};

// Checks a whole file's bytes and returns its header. Throws LoadError with a sentence
// naming `fileName` when anything is out of order: a header length beyond the file or the
// format's bound, JSON that is not the expected shape, an unknown or unsupported type, sizes
// that disagree with the shapes, ranges that overlap, leave gaps or run past the end.
SafeTensorsHeader parseSafeTensors(const std::byte* bytes, size_t size,
                                   const std::string& fileName);

class SafeTensorsFile {
  public:
    static SafeTensorsFile open(const std::filesystem::path& path);

    const std::string& fileName() const { return fileName_; }
    const std::map<std::string, std::string>& metadata() const { return header_.metadata; }
    std::vector<std::string> tensorNames() const;
    bool contains(const std::string& name) const { return index_.count(name) != 0; }
    // Throws LoadError when the file has no such tensor.
    TensorView tensor(const std::string& name) const;
    // See MappedFile::releasePages.
    void releasePages(const std::string& name) const;

  private:
    SafeTensorsFile(MappedFile file, SafeTensorsHeader header, std::string fileName);

    MappedFile file_;
    SafeTensorsHeader header_;
    std::string fileName_;
    std::map<std::string, size_t> index_;
};

} // namespace haldimere::runtime
