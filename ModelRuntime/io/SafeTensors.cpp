// Reads and checks safetensors files. Every number in the header is untrusted: lengths, shapes
// and byte ranges are checked against each other and against the file before any data is used.
#include "ModelRuntime/io/SafeTensors.h"

#include "ModelRuntime/io/LoadError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace haldimere::runtime {
namespace {

// The format's own bound on the header; anything larger is refused before parsing.
constexpr uint64_t maxHeaderBytes = 100'000'000;
// A well-formed header nests no deeper than root -> tensor -> shape; deeper input is refused
// while parsing so that hostile nesting costs nothing.
constexpr int maxHeaderDepth = 3;

// One row per supported element type: its spelling in the header, the enum value and the bytes per
// element. Every lookup below scans this row list.
struct TypeName {
    const char* name;
    TensorType type;
    size_t size;
};

// Each of the 13 TensorType values has exactly one row here. parseType, tensorTypeSize and
// tensorTypeName all read this table, so a type added to the enum also needs a row here.
constexpr TypeName typeNames[] = {
    {"BOOL", TensorType::boolean, 1}, {"U8", TensorType::u8, 1},   {"I8", TensorType::i8, 1},
    {"I16", TensorType::i16, 2},      {"U16", TensorType::u16, 2}, {"F16", TensorType::f16, 2},
    {"BF16", TensorType::bf16, 2},    {"I32", TensorType::i32, 4}, {"U32", TensorType::u32, 4},
    {"F32", TensorType::f32, 4},      {"F64", TensorType::f64, 8}, {"I64", TensorType::i64, 8},
    {"U64", TensorType::u64, 8},
};

// Being [[noreturn]], fail can end a function that must return a value, as at the end of
// parseType.
[[noreturn]] void fail(const std::string& fileName, const std::string& problem) {
    throw LoadError("The model file " + fileName + " is damaged: " + problem + ".");
}

// Matches the name exactly and case-sensitively. "F8_E4M3" gets the unsupported-format message,
// while "f32" or "Q4" counts as damage.
TensorType parseType(const nlohmann::json& value, const std::string& fileName,
                     const std::string& tensor) {
    if (!value.is_string()) fail(fileName, "tensor " + tensor + " has no type");
    const std::string& name = value.get_ref<const std::string&>();
    for (const TypeName& known : typeNames) {
        if (name == known.name) return known.type;
    }
    // The 8-, 6- and 4-bit float forms are real safetensors types that this runtime does not run.
    if (name.rfind("F8", 0) == 0 || name.rfind("F6", 0) == 0 || name.rfind("F4", 0) == 0) {
        throw LoadError("The model file " + fileName + " stores tensor " + tensor + " as " + name +
                        ", a number format this app cannot run.");
    }
    fail(fileName, "tensor " + tensor + " has an unknown type");
}

// Accepts only numbers the JSON library holds as unsigned integers, so -1 and 3.0 are refused here
// rather than wrapping later.
uint64_t parseUnsigned(const nlohmann::json& value, const std::string& fileName,
                       const std::string& what) {
    if (!value.is_number_unsigned()) fail(fileName, what + " is not a whole number");
    return value.get<uint64_t>();
}

// Checks the tensor on its own. Whether its range lies inside the data and next to the others is
// checked by parseSafeTensors.
TensorRecord parseTensor(const std::string& name, const nlohmann::json& entry,
                         const std::string& fileName) {
    if (!entry.is_object()) fail(fileName, "the entry of tensor " + name + " is not an object");
    TensorRecord record;
    record.name = name;
    auto type = entry.find("dtype");
    auto shape = entry.find("shape");
    auto offsets = entry.find("data_offsets");
    if (type == entry.end() || shape == entry.end() || offsets == entry.end()) {
        fail(fileName, "tensor " + name + " lacks its type, shape or offsets");
    }
    record.type = parseType(*type, fileName, name);
    if (!shape->is_array()) fail(fileName, "the shape of tensor " + name + " is not a list");
    // An empty shape is a scalar of one element. Any zero dimension makes the count zero, which
    // then requires begin == end.
    uint64_t count = 1;
    for (const auto& dimension : *shape) {
        uint64_t size = parseUnsigned(dimension, fileName, "a dimension of tensor " + name);
        // The bound on each dimension keeps the signed shape entry exact, and the overflow check
        // fails the product. For example, [4294967296, 4294967296] multiplies to 2^64 and is
        // refused.
        if (size > static_cast<uint64_t>(INT64_MAX) ||
            __builtin_mul_overflow(count, size, &count)) {
            fail(fileName, "the shape of tensor " + name + " is too large");
        }
        record.shape.push_back(static_cast<int64_t>(size));
    }
    if (!offsets->is_array() || offsets->size() != 2) {
        fail(fileName, "the offsets of tensor " + name + " are not a pair");
    }
    record.begin = parseUnsigned((*offsets)[0], fileName, "an offset of tensor " + name);
    record.end = parseUnsigned((*offsets)[1], fileName, "an offset of tensor " + name);
    // Offsets are relative to dataStart, not to the file.
    if (record.end < record.begin) fail(fileName, "tensor " + name + " ends before it begins");
    uint64_t bytes = 0;
    // For example, F16 with shape [3, 4] needs 12 × 2 = 24 bytes, so offsets [100, 124] pass and
    // [100, 120] fail. The multiply is overflow-checked too.
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(tensorTypeSize(record.type)), &bytes) ||
        bytes != record.end - record.begin) {
        fail(fileName, "the size of tensor " + name + " does not match its shape");
    }
    return record;
}

} // namespace

// Every enumerator has a row, so 0 comes only from a value outside the enum.
size_t tensorTypeSize(TensorType type) {
    for (const TypeName& known : typeNames) {
        if (known.type == type) return known.size;
    }
    return 0;
}

const char* tensorTypeName(TensorType type) {
    for (const TypeName& known : typeNames) {
        if (known.type == type) return known.name;
    }
    return "?";
}

// Multiplies without checks; an empty shape gives 1. For a view from a checked header, the product
// times the type size equals bytes.
int64_t TensorView::elementCount() const {
    int64_t count = 1;
    for (int64_t dimension : shape)
        count *= dimension;
    return count;
}

SafeTensorsHeader parseSafeTensors(const std::byte* bytes, size_t size,
                                   const std::string& fileName) {
    // The first 8 bytes hold the header length.
    if (size < 8) fail(fileName, "it is shorter than its header length");
    uint64_t headerLength = 0;
    // Little-endian: byte 7 is shifted in first, so bytes 10 00 00 00 00 00 00 00 give 16.
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | std::to_integer<uint64_t>(bytes[i]);
    // size is at least 8 here, so size - 8 below cannot wrap.
    if (headerLength > maxHeaderBytes) fail(fileName, "its header length is out of bounds");
    if (headerLength > size - 8) fail(fileName, "its header runs past the end of the file");

    const char* text = reinterpret_cast<const char*>(bytes + 8);
    std::set<std::string> names;
    bool duplicate = false;
    nlohmann::json header;
    try {
        // The callback refuses deep nesting and notes repeated tensor names, which the JSON
        // library would otherwise fold into one entry.
        header = nlohmann::json::parse(
            text, text + headerLength,
            [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                if (depth > maxHeaderDepth) throw LoadError("");
                // Key events at depth 1 are the root object's keys: tensor names and __metadata__.
                // A repeat is only noted here and is reported once the parse succeeds.
                if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
                    !names.insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                return true;
            });
    } catch (const LoadError&) {
        // An empty LoadError can only come from the depth check in the callback.
        fail(fileName, "its header nests too deeply");
    } catch (const nlohmann::json::exception&) {
        fail(fileName, "its header is not valid JSON");
    }
    // A root that is an array or a number parses fine but is refused here.
    if (!header.is_object()) fail(fileName, "its header is not a JSON object");
    if (duplicate) fail(fileName, "its header names a tensor twice");

    SafeTensorsHeader result;
    // For example, a header length of 100 puts tensor offset 0 at file byte 108.
    result.dataStart = 8 + headerLength;
    for (const auto& [name, entry] : header.items()) {
        // The metadata entry is not a tensor, and each of its values must be text. An empty object
        // is accepted.
        if (name == "__metadata__") {
            if (!entry.is_object()) fail(fileName, "its metadata is not an object");
            for (const auto& [key, value] : entry.items()) {
                if (!value.is_string())
                    fail(fileName, "its metadata holds a value that is not text");
                result.metadata[key] = value.get<std::string>();
            }
            continue;
        }
        result.tensors.push_back(parseTensor(name, entry, fileName));
    }

    // Once the records are sorted by (begin, end), a single pass can check that they tile the
    // data. Zero-byte tensors may share an offset with the tensor that starts there.
    std::sort(result.tensors.begin(), result.tensors.end(),
              [](const TensorRecord& a, const TensorRecord& b) {
                  return std::pair(a.begin, a.end) < std::pair(b.begin, b.end);
              });
    // expected is the end of the previous range. For example, [0,24] then [24,40] pass, [0,24]
    // then [20,40] overlap, and [0,24] then [30,40] leave a gap.
    uint64_t expected = 0;
    for (const TensorRecord& tensor : result.tensors) {
        if (tensor.begin < expected) fail(fileName, "tensor " + tensor.name + " overlaps another");
        if (tensor.begin > expected) fail(fileName, "there is a gap before tensor " + tensor.name);
        expected = tensor.end;
    }
    // The last end must equal the data length exactly. With no tensors at all, expected stays 0,
    // so the file must end at the header.
    if (expected != size - result.dataStart) {
        fail(fileName, expected > size - result.dataStart
                           ? "its tensors run past the end of the file (it may be truncated)"
                           : "it has bytes after its last tensor");
    }
    return result;
}

// Tensor names are unique, as parseSafeTensors checks, so each index_ entry points at one record
// of header_.tensors.
SafeTensorsFile::SafeTensorsFile(MappedFile file, SafeTensorsHeader header, std::string fileName)
    : file_(std::move(file)), header_(std::move(header)), fileName_(std::move(fileName)) {
    for (size_t i = 0; i < header_.tensors.size(); ++i)
        index_[header_.tensors[i].name] = i;
}

// The mapping is parsed before the object exists, so a SafeTensorsFile is only built from a header
// that passed every check. Messages name only the last path component.
SafeTensorsFile SafeTensorsFile::open(const std::filesystem::path& path) {
    MappedFile file = MappedFile::open(path);
    std::string fileName = path.filename().string();
    SafeTensorsHeader header = parseSafeTensors(file.data(), file.size(), fileName);
    return SafeTensorsFile(std::move(file), std::move(header), std::move(fileName));
}

// Names come out in std::map order (sorted), not in byte order.
std::vector<std::string> SafeTensorsFile::tensorNames() const {
    std::vector<std::string> names;
    names.reserve(index_.size());
    for (const auto& entry : index_)
        names.push_back(entry.first);
    return names;
}

TensorView SafeTensorsFile::tensor(const std::string& name) const {
    auto found = index_.find(name);
    if (found == index_.end()) {
        throw LoadError("The model file " + fileName_ + " has no tensor " + name + ".");
    }
    const TensorRecord& record = header_.tensors[found->second];
    TensorView view;
    view.name = record.name;
    view.type = record.type;
    view.shape = record.shape;
    view.bytes = static_cast<size_t>(record.end - record.begin);
    // A zero-byte tensor gets a null pointer rather than an address at the end of the mapping. Any
    // other tensor lies inside the mapping, because the header checks tie every range to the file
    // size.
    view.data = view.bytes == 0 ? nullptr : file_.data() + header_.dataStart + record.begin;
    return view;
}

// Goes through tensor(), so an unknown name throws LoadError. Zero-byte tensors have no pages to
// release.
void SafeTensorsFile::releasePages(const std::string& name) const {
    const TensorView view = tensor(name);
    if (view.data != nullptr) file_.releasePages(view.data, view.bytes);
}

} // namespace haldimere::runtime
