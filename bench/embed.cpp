// Speed of the sentence embedder on this machine, printed as figures: a random model of
// all-MiniLM-L6-v2's shapes (6 layers, 384 wide, 12 heads, 1,536 inner, 512 positions, cut at
// 256 tokens as its sentence_bert_config.json says; F32 weights as it ships) written to a
// temporary folder and run through SentenceEmbedder on chunks of 1,200 characters, on 1, 2 and
// all threads: chunks and tokens per second, and the encoder's arithmetic against the machine's
// single-precision FMA peak at the same thread count. Then the time to embed one question.
// --path NAME forces a kernel path (generic, avx2, avx2-vnni, avx512); --threads N measures that
// many threads alone.
#include "HaldimereBridge/SentenceEmbedder.h"
#include "ModelRuntime/kernels/Cpu.h"
#include "ModelRuntime/kernels/ThreadPool.h"
#include "bench/support/FmaPeak.h"
#include "bench/support/Safetensors.h"
#include "bench/support/ScratchFolder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

using namespace haldimere;
using namespace haldimere::runtime::kernels;
using namespace haldimere::bench;

namespace {

constexpr int layers = 6, hidden = 384, heads = 12, inner = 1536, positions = 512;
constexpr int maxSeqLength = 256, vocab = 30522, chunkCharacters = 1200, chunksPerRun = 24;

// ---- the model folder ----

void writeJson(const std::filesystem::path& path, const nlohmann::json& value) {
    // dump(2) writes the JSON indented by two spaces.
    std::ofstream(path) << value.dump(2);
}

// Random F32 weights with magnitudes like a trained model's (about 1/sqrt(inputs)), norms near 1.
void writeModel(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "1_Pooling");
    // spread is the standard deviation and offset the mean of the normal distribution each
    // tensor's values are drawn from.
    struct Tensor {
        std::string name;
        std::vector<int64_t> shape;
        float spread, offset;
    };
    // Norm weights use mean 1 so their scales start near 1, while biases and embeddings centre on
    // 0.
    std::vector<Tensor> tensors = {
        {"embeddings.word_embeddings.weight", {vocab, hidden}, 0.05f, 0},
        {"embeddings.position_embeddings.weight", {positions, hidden}, 0.05f, 0},
        {"embeddings.token_type_embeddings.weight", {2, hidden}, 0.05f, 0},
        {"embeddings.LayerNorm.weight", {hidden}, 0.1f, 1},
        {"embeddings.LayerNorm.bias", {hidden}, 0.05f, 0}};
    for (int l = 0; l < layers; ++l) {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        for (const char* name : {"attention.self.query", "attention.self.key",
                                 "attention.self.value", "attention.output.dense"}) {
            // Square projections get spread 0.05, close to 1/sqrt(384) ≈ 0.051 for their 384
            // inputs.
            tensors.push_back({p + name + ".weight", {hidden, hidden}, 0.05f, 0});
            tensors.push_back({p + name + ".bias", {hidden}, 0.02f, 0});
        }
        // Shapes are outputs by inputs; the second dense layer reads 1,536 inputs, hence its
        // spread 0.025 ≈ 1/sqrt(1536) ≈ 0.0255.
        tensors.push_back({p + "intermediate.dense.weight", {inner, hidden}, 0.05f, 0});
        tensors.push_back({p + "intermediate.dense.bias", {inner}, 0.02f, 0});
        tensors.push_back({p + "output.dense.weight", {hidden, inner}, 0.025f, 0});
        tensors.push_back({p + "output.dense.bias", {hidden}, 0.02f, 0});
        for (const char* norm : {"attention.output.LayerNorm", "output.LayerNorm"}) {
            tensors.push_back({p + norm + ".weight", {hidden}, 0.1f, 1});
            tensors.push_back({p + norm + ".bias", {hidden}, 0.05f, 0});
        }
    }
    // nlohmann's object keeps its keys sorted by name, whatever order they are inserted in.
    nlohmann::json header = nlohmann::json::object();
    int64_t offset = 0;
    // Each tensor takes 4 bytes per element, starting where the one before ended; the word table's
    // 30,522 × 384 = 11,720,448 elements take 46,881,792 bytes.
    for (const Tensor& t : tensors) {
        int64_t count = 1;
        for (int64_t d : t.shape)
            count *= d;
        header[t.name] = {
            {"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + 4 * count}}};
        offset += 4 * count;
    }
    std::ofstream out(folder / "model.safetensors", std::ios::binary);
    // The tensor data follow the header in the same stream.
    writeSafetensorsHeader(out, header);
    // A fixed seed makes each run write the same weights.
    std::mt19937 random(42);
    // Written in nlohmann's (sorted) order of names, as the offsets were given.
    for (auto it = header.begin(); it != header.end(); ++it) {
        // Every header key came from the tensors vector, so the search always finds one.
        const auto found = std::find_if(tensors.begin(), tensors.end(),
                                        [&](const Tensor& t) { return t.name == it.key(); });
        std::normal_distribution<float> normal(found->offset, found->spread);
        // The element count comes back from the byte range: end minus start, divided by 4 bytes
        // per F32.
        const int64_t count =
            ((*it)["data_offsets"][1].get<int64_t>() - (*it)["data_offsets"][0].get<int64_t>()) / 4;
        std::vector<float> values(static_cast<size_t>(count));
        for (float& v : values)
            v = normal(random);
        out.write(reinterpret_cast<const char*>(values.data()),
                  static_cast<std::streamsize>(4 * count));
    }

    writeJson(folder / "config.json", {{"model_type", "bert"},
                                       {"hidden_size", hidden},
                                       {"num_hidden_layers", layers},
                                       {"num_attention_heads", heads},
                                       {"intermediate_size", inner},
                                       {"hidden_act", "gelu"},
                                       {"max_position_embeddings", positions},
                                       {"type_vocab_size", 2},
                                       {"vocab_size", vocab},
                                       {"layer_norm_eps", 1e-12}});
    // The tokenizer is the test data's WordPiece file, so token counts depend on that vocabulary
    // rather than on random weights.
    std::filesystem::copy_file(std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "tokenizer" /
                                   "wordpiece" / "tokenizer.json",
                               folder / "tokenizer.json");
    writeJson(
        folder / "modules.json",
        {{{"idx", 0}, {"path", ""}, {"type", "sentence_transformers.models.Transformer"}},
         {{"idx", 1}, {"path", "1_Pooling"}, {"type", "sentence_transformers.models.Pooling"}},
         {{"idx", 2},
          {"path", "2_Normalize"},
          {"type", "sentence_transformers.models.Normalize"}}});
    // Mean pooling over tokens, not the first token's vector, gives the sentence embedding.
    writeJson(folder / "1_Pooling" / "config.json", {{"word_embedding_dimension", hidden},
                                                     {"pooling_mode_mean_tokens", true},
                                                     {"pooling_mode_cls_token", false}});
    // The 256 here caps each input at 256 tokens, whatever the chunk's length.
    writeJson(folder / "sentence_bert_config.json", {{"max_seq_length", maxSeqLength}});
}

// Chunks of English-like text from the tokenizer's whole words, with punctuation.
std::vector<std::string> makeChunks(int count) {
    std::ifstream in(std::filesystem::path(HALDIMERE_TEST_DATA_DIR) / "tokenizer" / "wordpiece" /
                     "tokenizer.json");
    const auto file = nlohmann::json::parse(in);
    std::vector<std::string> words;
    for (auto it = file["model"]["vocab"].begin(); it != file["model"]["vocab"].end(); ++it) {
        const std::string& word = it.key();
        // Skips pieces starting with '#' or '[' and keeps entries of two or more characters that
        // are all lowercase (in the default C locale, a to z).
        if (word.size() >= 2 && word[0] != '#' && word[0] != '[' &&
            std::all_of(word.begin(), word.end(),
                        [](char c) { return std::islower(static_cast<unsigned char>(c)); }))
            words.push_back(word);
    }
    // A fixed seed gives the same chunks on every run, so figures compare between machines and
    // kernel paths.
    std::mt19937 random(9);
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    std::vector<std::string> chunks;
    for (int i = 0; i < count; ++i) {
        std::string text;
        // Words are added until the text reaches at least 1,200 characters, then the resize cuts
        // it to exactly 1,200, possibly mid-word.
        while (text.size() < chunkCharacters) {
            text += words[pick(random)];
            // About one separator in 9 is ". "; otherwise a second draw makes about one in 7 ", ",
            // and the rest are spaces; each draw advances the generator.
            text += random() % 9 == 0 ? ". " : random() % 7 == 0 ? ", " : " ";
        }
        text.resize(chunkCharacters);
        chunks.push_back(text);
    }
    return chunks;
}

// Multiply-adds of the encoder on n tokens, counted as two operations each: the products
// (q, k, v, output, intermediate, output) and attention's scores and weighted sums.
double encoderFlops(int64_t n) {
    // Per token: four 384 × 384 products (589,824) plus two 384 × 1,536 (1,179,648), doubled for
    // multiply and add, give 3,538,944 operations.
    const double products = 2.0 * n * (4.0 * hidden * hidden + 2.0 * hidden * inner);
    // Scores and weighted sums each take n × n × hidden multiply-adds; at n = 256 this is 4 ×
    // 65,536 × 384 = 100,663,296 operations.
    const double attention = 2.0 * 2.0 * double(n) * double(n) * hidden;
    // At 256 tokens: 905,969,664 + 100,663,296 per layer, times 6 layers, is about 6.04 billion
    // operations per chunk.
    return layers * (products + attention);
}

} // namespace

int main(int argc, char** argv) {
    int onlyThreads = 0;
    // Flags are read as pairs, so a final argument with no value after it is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--threads") onlyThreads = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--path") {
            // A path is forced only when its name matches and the CPU supports it; otherwise the
            // default stays, and the printed kernel path shows which one ran.
            for (const KernelPath path : allPaths)
                if (pathName(path) == std::string(argv[i + 1]) && pathSupported(path))
                    forcePath(path);
        }
    }
    const auto scratchFolder = ScratchFolder::create("embed");
    if (!scratchFolder) return 1;
    const std::filesystem::path folder = scratchFolder->path();
    int status = 0;
    try {
        writeModel(folder / "model");
        double start = now();
        // The load time printed includes opening the folder and the fingerprint the print
        // mentions.
        const auto embedder = SentenceEmbedder::open(folder / "model", "en");
        if (!embedder) throw std::runtime_error("the model folder did not load");
        std::printf("kernel path %s; model loaded (with its fingerprint) in %.2f s; id %s\n",
                    pathName(activePath()), now() - start, embedder->id().c_str());

        const std::vector<std::string> chunks = makeChunks(chunksPerRun);
        int64_t tokens = 0;
        double flops = 0;
        // Token and operation totals are counted once, outside the timing, and reused for every
        // thread count.
        for (const auto& chunk : chunks) {
            const auto n =
                static_cast<int64_t>(embedder->encoder()
                                         .tokenize(chunk.substr(0, SentenceEmbedder::maxCharacters))
                                         .size());
            tokens += n;
            flops += encoderFlops(n);
        }
        std::printf("%d chunks of %d characters: %.1f tokens each after the cut at %d\n\n",
                    chunksPerRun, chunkCharacters, double(tokens) / chunksPerRun, maxSeqLength);

        // The counts are 1, 2 and the number of physical cores when above 2; a positive --threads
        // replaces the whole list, and atoi's 0 for a non-number leaves it.
        const int all = ThreadPool::physicalCores();
        std::vector<int> threadCounts = {1, 2};
        if (all > 2) threadCounts.push_back(all);
        if (onlyThreads > 0) threadCounts = {onlyThreads};
        std::printf("%-8s %10s %10s %12s %12s %11s %9s\n", "threads", "chunks/s", "tokens/s",
                    "GFLOP/s", "peak GFLOP/s", "efficiency", "question");
        const std::string question =
            "When may the tenant end the lease and how much notice is due?";
        for (const int n : threadCounts) {
            // The shared pool is resized before each row, so peak and timing use the same thread
            // count.
            ThreadPool::shared().setThreadCount(n);
            const double peak = fmaPeak(n);
            // One timed call embeds all 24 chunks, so chunks per second is 24 divided by its time.
            const double seconds = timePerCall(
                [&] {
                    for (const auto& chunk : chunks)
                        embedder->embed(chunk);
                },
                2.0);
            const double questionSeconds = timePerCall([&] { embedder->embed(question); }, 0.5);
            // Efficiency is achieved operations per second over the FMA peak at that thread count;
            // the question's time prints in milliseconds.
            std::printf("%-8d %10.1f %10.0f %12.1f %12.1f %11.2f %6.2f ms\n", n,
                        chunksPerRun / seconds, double(tokens) / seconds, flops / seconds / 1e9,
                        peak / 1e9, flops / seconds / peak, questionSeconds * 1e3);
        }
    } catch (const std::exception& error) {
        // Any exception, such as the model failing to load, ends the run with status 1.
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    return status;
}
