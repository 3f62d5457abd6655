// Helpers for the storage tests: a scratch folder that removes itself, and a small deterministic
// embedder so the store's paths with vectors can be exercised without a real model.
#pragma once

#include "Embedder.h"
#include "Ingest.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace haldimere::storetest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Maps a text to a fixed-length vector of its lower-cased letter counts. A text that contains
// "[no vector]" gets none, one that contains "[empty vector]" gets an empty vector.
class LetterCountEmbedder : public Embedder {
public:
    static constexpr std::size_t dimensions = 26;

    std::string id() const override { return "letter-count-r1"; }
    std::optional<std::vector<float>> embed(const std::string& text) const override;
};

// A read document with the given pages; its fingerprint is derived from its name and text, so
// documents that differ in either are different files.
IngestedDocument makeDocument(const std::string& name, std::vector<PageText> pages,
                              IngestedDocument::Kind kind = IngestedDocument::Kind::text,
                              std::vector<int> pagesWithoutText = {});

// A page of `length` characters made of short sentences, so the chunker finds natural cuts.
std::string proseOfLength(std::size_t length, const std::string& word = "lorem");

}  // namespace haldimere::storetest
