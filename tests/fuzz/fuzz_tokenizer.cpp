// Fuzz target: any bytes as a model folder's tokenizer.json must load into a tokenizer that
// encodes and decodes a short text, or fail with a sentence; never a crash, a hang or unbounded
// memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "ModelRuntime/tokenizer/Tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using haldimere::runtime::Tokenizer;
    // The tokenizer reads a folder: one per fuzzing process, its file rewritten for each input
    // and the folder removed when the process ends.
    struct Scratch {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("fuzz-tokenizer-" + std::to_string(::getpid()));
        Scratch() { std::filesystem::create_directories(path); }
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Scratch scratch;
    const std::filesystem::path& folder = scratch.path;
    {
        std::ofstream out(folder / "tokenizer.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const auto tokenizer = Tokenizer::load(folder, Tokenizer::ConfigFile::optional);
        const auto ids =
            tokenizer->encode("Ms. Keller signed the lease on 3 May 2021. \u00e9t\u00e9 "
                              "\xF0\x9F\x93\x84 <s>",
                              true);
        tokenizer->decode(ids, false);
        tokenizer->decode({0, 1, 2, 3, -1, 1 << 30}, true);
    } catch (const haldimere::runtime::TokenizerError&) {
        // Refusing a file with a sentence is the expected outcome for most inputs.
    }
    return 0;
}
