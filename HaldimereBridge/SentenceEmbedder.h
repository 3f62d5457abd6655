// The core's Embedder over the project's own runtime: the sentence-embedding model folder of one
// language, found under the shared models folder at Embeddings/<language code> and run by the
// runtime's SentenceEncoder. There is no embedder for a language without a folder there, or
// whose folder does not load.
#pragma once

#include "HaldimereCore/store/Embedder.h"
#include "ModelRuntime/SentenceEncoder.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace haldimere {

class SentenceEmbedder : public Embedder {
  public:
    // The first characters of a text that are embedded; the rest is left out.
    static constexpr std::size_t maxCharacters = 1000;

    // The embedder of the language (a code such as "en"), from the shared models folder; none
    // when there is no shared folder, the code is not a plain language code, the language has
    // no folder, or the folder does not load.
    static std::shared_ptr<SentenceEmbedder> create(const std::string& language);
    // The same over a given folder (tests and benchmarks); none when it does not load.
    static std::shared_ptr<SentenceEmbedder> open(const std::filesystem::path& folder,
                                                  const std::string& language);

    SentenceEmbedder(const SentenceEmbedder&) = delete;
    SentenceEmbedder& operator=(const SentenceEmbedder&) = delete;

    // "nl-sentence-" + language code + "-r" + the folder's revision, a decimal number derived
    // from the fingerprints of the folder and its sub-folders: it changes when their content
    // does.
    std::string id() const override { return id_; }
    // The vector of the text's first 1000 characters, or none when the model gives none (a
    // text without a single token, or a failure of the model, which is never raised).
    std::optional<std::vector<float>> embed(const std::string& text) const override;

    const runtime::SentenceEncoder& encoder() const { return *encoder_; }

  private:
    SentenceEmbedder(std::unique_ptr<runtime::SentenceEncoder> encoder, std::string id)
        : encoder_(std::move(encoder)), id_(std::move(id)) {}

    std::unique_ptr<runtime::SentenceEncoder> encoder_; // guarded by lock_
    mutable std::mutex lock_;
    std::string id_;
};

// The revision number of a model folder: the first 12 hexadecimal digits, read as a number, of
// the SHA-256 over the folder's fingerprint and those of its sub-folders (by name). Throws
// std::filesystem::filesystem_error when a folder cannot be listed or a file read.
std::uint64_t modelRevision(const std::filesystem::path& folder);

} // namespace haldimere
