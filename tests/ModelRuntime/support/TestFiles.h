// Small file helpers for the runtime's tests: a temporary folder, the story model's place and
// safetensors builders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace haldimere::runtime::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// The small real story model carried with the tests, and the ids and texts its original
// program gave for its prompts (stories260K.expected.json).
std::filesystem::path storiesModelFolder();
std::filesystem::path storiesExpectedFile();

// `depth` tokenizer "Sequence" entries, each listing the next under `listKey` ("normalizers",
// "pretokenizers", "decoders", "processors"), around `innermost`: the JSON of a hostile
// tokenizer.json part (50,000 deep is about 1.8 MB).
std::string nestedSequence(const std::string& listKey, const std::string& innermost, int depth);

// A safetensors file: the 8-byte length of `header`, `header` itself, then `data`.
std::string safetensorsBytes(const std::string& header, const std::string& data);

} // namespace haldimere::runtime::testing
