// Reading safetensors files: well-formed files in their corner cases, and damaged files that
// must fail with a sentence instead of reading outside the file.
#include "TestFiles.h"

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/SafeTensors.h"
#include "ModelRuntime/io/WeightFiles.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace haldimere::runtime;
using namespace haldimere::runtime::testing;

namespace {

// Lays the floats down as raw 4-byte values in the machine's byte order, one after another. For
// example, {1, 2} gives 8 bytes.
std::string floats(std::initializer_list<float> values) {
    std::string bytes(values.size() * 4, '\0');
    size_t i = 0;
    for (float value : values)
        std::memcpy(bytes.data() + 4 * i++, &value, 4);
    return bytes;
}

SafeTensorsHeader parse(const std::string& bytes) {
    // Parses bytes held in memory. "w.safetensors" is the file name the error sentences must
    // quote, which the damaged-file test checks.
    return parseSafeTensors(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(),
                            "w.safetensors");
}

} // namespace

TEST(SafeTensors, ReadsTensorsAtAnUnalignedDataStart) {
    // A 3-byte-odd header puts the data at an unaligned offset, as some converters write it.
    std::string header = R"({"b":{"dtype":"F32","shape":[2],"data_offsets":[8,16]},)"
                         R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                         R"("__metadata__":{"format":"pt"}})";
    // Data starts after the 8-byte length field and the header. A header length that is not a
    // multiple of 4 therefore leaves the floats off 4-byte alignment.
    ASSERT_NE(header.size() % 4, 0u);
    TempFolder folder;
    writeFile(folder.path() / "model.safetensors",
              safetensorsBytes(header, floats({1, 2, 3.5f, -4})));
    SafeTensorsFile file = SafeTensorsFile::open(folder.path() / "model.safetensors");
    EXPECT_EQ(file.metadata().at("format"), "pt");
    // b comes first in the header, but its bytes are the second pair, at offsets [8,16], which
    // hold 3.5 and -4. Tensors are found by their offsets, not by their order in the header.
    TensorView b = file.tensor("b");
    EXPECT_EQ(b.type, TensorType::f32);
    EXPECT_EQ(b.shape, (std::vector<int64_t>{2}));
    ASSERT_EQ(b.bytes, 8u);
    float values[2];
    // The values are copied out with memcpy because b.data may not be aligned for float.
    std::memcpy(values, b.data, 8);
    EXPECT_EQ(values[0], 3.5f);
    EXPECT_EQ(values[1], -4.0f);
    // Asking for a name the file does not hold throws a LoadError.
    EXPECT_THROW(file.tensor("c"), LoadError);
}

TEST(SafeTensors, AcceptsScalarAndEmptyTensors) {
    // A shape of [] is one element, 4 bytes. A shape of [0,5] is zero bytes, so both its offsets
    // are 4. The three U8 bytes "xyz" bring the data to 7 bytes.
    std::string header = R"({"scalar":{"dtype":"F32","shape":[],"data_offsets":[0,4]},)"
                         R"("empty":{"dtype":"BF16","shape":[0,5],"data_offsets":[4,4]},)"
                         R"("bytes":{"dtype":"U8","shape":[3],"data_offsets":[4,7]}})";
    SafeTensorsHeader parsed = parse(safetensorsBytes(header, floats({7}) + "xyz"));
    // The zero-size tensor still counts as a tensor.
    ASSERT_EQ(parsed.tensors.size(), 3u);
    EXPECT_EQ(parsed.tensors[0].name, "scalar");
    EXPECT_TRUE(parsed.tensors[0].shape.empty());
    // The empty tensor's end equals its begin, and it is accepted.
    EXPECT_EQ(parsed.tensors[1].end - parsed.tensors[1].begin, 0u);
}

TEST(SafeTensors, RefusesDamagedFilesWithASentence) {
    // One F32 tensor of 2 elements, 8 bytes, which matches data exactly.
    const std::string good = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    const std::string data = floats({1, 2});
    struct Case {
        const char* what;
        std::string bytes;
        const char* message; // a part of the expected sentence
    };
    std::string hugeLength(8, '\0');
    // The length field is read as 8 little-endian bytes, so a 1 in byte 4 is bit 32. Only the
    // short good header follows it.
    hugeLength[4] = 1; // 2^32 bytes of header
    // The shape is a nested array only a few levels deep, and the header must still be refused for
    // its nesting.
    std::string deep = R"({"a":{"dtype":"F32","shape":[[[2]]],"data_offsets":[0,8]}})";
    // Worked values: "abc" is shorter than the 8-byte length field. Cutting to 20 bytes keeps the
    // length field plus only 12 header bytes. Keeping 8 + header + 6 leaves 6 of the 8 data bytes.
    // Shape [3] needs 12 bytes against 8. 2^32 × 2^32 elements overflows 64 bits. b at [4,8] lies
    // inside a's [0,8]. [4,8] alone leaves bytes 0 to 4 unclaimed. [0,16] reaches past 8 bytes of
    // data.
    const Case cases[] = {
        {"shorter than the length", "abc", "shorter than its header length"},
        {"header length past the end", safetensorsBytes(good, data).substr(0, 20), "past the end"},
        {"header length beyond the bound", hugeLength + good, "out of bounds"},
        {"truncated data", safetensorsBytes(good, data).substr(0, 8 + good.size() + 6),
         "truncated"},
        {"trailing bytes", safetensorsBytes(good, data + "!!"), "after its last tensor"},
        {"not JSON", safetensorsBytes("{\"a\":", data), "not valid JSON"},
        {"not an object", safetensorsBytes("[1,2]", data), "not a JSON object"},
        {"entry not an object", safetensorsBytes(R"({"a":3})", ""), "not an object"},
        {"missing dtype", safetensorsBytes(R"({"a":{"shape":[2],"data_offsets":[0,8]}})", data),
         "lacks its type"},
        {"unknown dtype",
         safetensorsBytes(R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", data),
         "unknown type"},
        {"8-bit float",
         safetensorsBytes(R"({"a":{"dtype":"F8_E4M3","shape":[8],"data_offsets":[0,8]}})", data),
         "cannot run"},
        {"negative dimension",
         safetensorsBytes(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", data),
         "not a whole number"},
        {"fractional offset",
         safetensorsBytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8.0]}})", data),
         "not a whole number"},
        {"one offset",
         safetensorsBytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8]}})", data),
         "not a pair"},
        {"reversed offsets",
         safetensorsBytes(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", data),
         "ends before it begins"},
        {"size against shape",
         safetensorsBytes(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", data),
         "does not match its shape"},
        {"shape overflow",
         safetensorsBytes(
             R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", data),
         "too large"},
        {"overlapping offsets",
         safetensorsBytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                          R"("b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                          data),
         "overlaps"},
        {"gap", safetensorsBytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", data),
         "gap"},
        {"lying offsets past the end",
         safetensorsBytes(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", data),
         "past the end"},
        {"duplicate name",
         safetensorsBytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                          R"("a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                          data),
         "names a tensor twice"},
        {"metadata not text", safetensorsBytes(R"({"__metadata__":{"n":1}})", ""), "not text"},
        {"deep nesting", safetensorsBytes(deep, data), "nests too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const LoadError& error) {
            std::string message = error.what();
            // Every sentence must name the file passed to parseSafeTensors as well as say what is
            // wrong.
            EXPECT_NE(message.find("w.safetensors"), std::string::npos) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
}

TEST(WeightFiles, ReadsShardsThroughTheIndex) {
    TempFolder folder;
    // Each shard holds one tensor, and only the index ties x and y to their files.
    writeFile(
        folder.path() / "model-00001-of-00002.safetensors",
        safetensorsBytes(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", floats({1})));
    writeFile(
        folder.path() / "model-00002-of-00002.safetensors",
        safetensorsBytes(R"({"y":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", floats({2})));
    writeFile(folder.path() / "model.safetensors.index.json",
              R"({"metadata":{},"weight_map":{"x":"model-00001-of-00002.safetensors",)"
              R"("y":"model-00002-of-00002.safetensors"}})");
    // tensor("y") is found in the second shard through weight_map.
    WeightFiles weights = WeightFiles::open(folder.path());
    float y = 0;
    std::memcpy(&y, weights.tensor("y").data, 4);
    EXPECT_EQ(y, 2.0f);
    // The names of both shards are gathered into one list.
    EXPECT_EQ(weights.tensorNames(), (std::vector<std::string>{"x", "y"}));
}

TEST(WeightFiles, RefusesBrokenFolders) {
    const std::string shard =
        safetensorsBytes(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", floats({1}));
    struct Case {
        const char* what;
        std::string index; // empty: no index file
        bool twoCopies;    // the shard also as a second file, without an index
        const char* message;
    };
    // a.safetensors always holds x. When written, b.safetensors holds z, or x again when no index
    // is written.
    const Case cases[] = {
        {"index outside the folder", R"({"weight_map":{"x":"../a.safetensors"}})", false,
         "not a file of the model folder"},
        {"index without a map", R"({"metadata":{}})", false, "no weight_map"},
        {"index naming the wrong file", R"({"weight_map":{"x":"b.safetensors"}})", true,
         "does not hold it"},
        {"index naming a missing file", R"({"weight_map":{"x":"c.safetensors"}})", false,
         "c.safetensors"},
        {"a tensor in two files", "", true, "appears in two files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        writeFile(folder.path() / "a.safetensors", shard);
        if (c.twoCopies) {
            writeFile(folder.path() / "b.safetensors",
                      safetensorsBytes(R"({"z":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
                                       floats({1})));
            // With no index, b.safetensors is overwritten by the same shard, so x sits in both
            // files. With an index, b keeps only z.
            if (c.index[0] == '\0') writeFile(folder.path() / "b.safetensors", shard);
        }
        // Only cases with an index text write the index file. The rest rely on the folder's
        // .safetensors files alone.
        if (!c.index.empty()) writeFile(folder.path() / "model.safetensors.index.json", c.index);
        try {
            WeightFiles::open(folder.path());
            ADD_FAILURE() << "accepted";
        } catch (const LoadError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    TempFolder empty;
    // A folder without any weight files is also refused.
    EXPECT_THROW(WeightFiles::open(empty.path()), LoadError);
}
