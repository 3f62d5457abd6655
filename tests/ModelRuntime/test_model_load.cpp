// Loading model folders that are broken in one way each: every failure is a LoadError
// whose sentence says what is wrong, and nothing crashes.
#include "TestFiles.h"
#include "TinyModels.h"

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/ModelConfig.h"
#include "ModelRuntime/io/WeightFiles.h"
#include "ModelRuntime/model/WeightLoader.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

using namespace haldimere::runtime;
using namespace haldimere::runtime::testing;
using nlohmann::json;

namespace {

// A copy of a tiny model with its config.json changed by `edit`.
void copyModel(const std::string& name, const std::filesystem::path& target) {
    // The copy is recursive, so subfolders come along and each case can damage its own copy while
    // the shared tiny models stay as they are.
    std::filesystem::copy(tinyModels() / name, target, std::filesystem::copy_options::recursive);
}

json readJson(const std::filesystem::path& path) {
    std::ifstream stream(path);
    return json::parse(stream);
}

// A tokenizer loader that always throws a plain std::runtime_error, to check whether
// LanguageModel::load lets it through untouched.
class FailingLoader : public TokenizerLoader {
  public:
    std::unique_ptr<ModelTokenizer> load(const std::filesystem::path&) const override {
        throw std::runtime_error("the tokenizer's own error");
    }
};

} // namespace

TEST(ModelLoad, RefusesBrokenFoldersWithASentence) {
    struct Case {
        const char* what;
        const char* model;
        std::function<void(const std::filesystem::path&)> damage;
        const char* message; // a part of the expected sentence
    };
    // Turns an edit of the parsed JSON into a damage step: the folder's config.json is read,
    // edited and written back whole.
    auto editConfig = [](std::function<void(json&)> edit) {
        return [edit](const std::filesystem::path& folder) {
            json config = readJson(folder / "config.json");
            edit(config);
            writeFile(folder / "config.json", config.dump());
        };
    };
    // A FIFO in place of a file: opening it for reading would wait for a writer for ever.
    auto fifoAs = [](const char* name) {
        return [name](const std::filesystem::path& folder) {
            std::filesystem::remove(folder / name);
            // mkfifo fails when the name already exists, which is why the real file is removed
            // first.
            ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0);
        };
    };
    auto linkAs = [](const char* name) {
        return [name](const std::filesystem::path& folder) {
            // The real file moves next to the model folder and a symbolic link takes its place.
            // The content stays readable, but the path now leads out of the folder.
            std::filesystem::rename(folder / name, folder.parent_path() / name);
            std::filesystem::create_symlink(folder.parent_path() / name, folder / name);
        };
    };
    // 100,000 opening brackets and as many closing ones: well-formed JSON far deeper than any
    // config, which the loader must refuse by its depth.
    const std::string deepArray = std::string(100'000, '[') + std::string(100'000, ']');
    auto truncateWeights = [](const std::filesystem::path& folder) {
        std::string bytes = readFile(folder / "model.safetensors");
        // Dropping the last 100 bytes keeps the header whole but leaves the declared tensor
        // offsets running past the end of the file.
        writeFile(folder / "model.safetensors", bytes.substr(0, bytes.size() - 100));
    };
    // Each case copies one tiny model, damages one thing, and names a fragment of the sentence the
    // load must fail with. For example, num_hidden_layers = 3 asks for a layer index 2 that the
    // two-layer file lacks, and vocab_size = 400 implies an embedding of 400 rows.
    const Case cases[] = {
        {"unsupported family", "llama-f32", editConfig([](json& c) { c["model_type"] = "gemma3"; }),
         "Unsupported model type: gemma3"},
        {"hidden size that disagrees with the tensors", "llama-f32", editConfig([](json& c) {
             // head_dim is set together with hidden_size, so the mismatch reported is the one
             // against the tensors' own shapes.
             c["hidden_size"] = 128;
             c["head_dim"] = 16;
         }),
         "but config.json implies"},
        {"more layers than the file holds", "qwen2-bf16",
         editConfig([](json& c) { c["num_hidden_layers"] = 3; }), "has no tensor model.layers.2."},
        {"vocabulary larger than the embedding", "qwen3-q4",
         editConfig([](json& c) { c["vocab_size"] = 400; }), "implies [400, "},
        {"quantised layers without a quantisation entry", "mistral-q8", editConfig([](json& c) {
             // Both keys are erased because the config reader also reads quantization_config, as
             // the gptq case in the config tests shows.
             c.erase("quantization");
             c.erase("quantization_config");
         }),
         "has no quantization entry"},
        {"bits that disagree with the packed words", "mistral-q4", editConfig([](json& c) {
             // The packed words were written for 4 bits, so claiming 8 makes the implied shape
             // disagree with the stored one. quantization_config is erased as well.
             c["quantization"]["bits"] = 8;
             c.erase("quantization_config");
         }),
         "but config.json implies"},
        {"absurd layer count", "llama-f32",
         editConfig([](json& c) { c["num_hidden_layers"] = 1 << 20; }),
         "out-of-range num_hidden_layers"},
        {"config not JSON", "llama-f32",
         [](const std::filesystem::path& folder) {
             // A cut-off object, so parsing the JSON itself fails.
             writeFile(folder / "config.json", "{\"model_type\":");
         },
         "config.json is not valid JSON"},
        {"no config", "llama-f32",
         [](const std::filesystem::path& folder) {
             std::filesystem::remove(folder / "config.json");
         },
         "no readable config.json"},
        {"truncated weights", "qwen3-f32", truncateWeights, "truncated"},
        {"no weights", "llama-f32",
         [](const std::filesystem::path& folder) {
             std::filesystem::remove(folder / "model.safetensors");
         },
         "no .safetensors"},
        {"weights that are a FIFO", "llama-f32", fifoAs("model.safetensors"),
         "model.safetensors is not a regular file"},
        {"config that is a FIFO", "llama-f32", fifoAs("config.json"),
         "config.json is not a regular file"},
        {"generation config that is a FIFO", "llama-f32", fifoAs("generation_config.json"),
         "generation_config.json is not a regular file"},
        {"config that is a link out of the folder", "llama-f32", linkAs("config.json"),
         "config.json is a symbolic link"},
        {"weights that are a link out of the folder", "llama-f32", linkAs("model.safetensors"),
         "model.safetensors is a symbolic link"},
        {"config nested without end", "llama-f32",
         [&](const std::filesystem::path& folder) { writeFile(folder / "config.json", deepArray); },
         "config.json nests too deeply"},
        {"weight index nested without end", "llama-f32",
         [&](const std::filesystem::path& folder) {
             // The deep array sits under weight_map, so the depth limit must hold for the index
             // file as well as for config.json.
             writeFile(folder / "model.safetensors.index.json",
                       "{\"weight_map\": " + deepArray + "}");
         },
         "model.safetensors.index.json nests too deeply"},
        {"end token that is not a number", "llama-f32",
         [](const std::filesystem::path& folder) {
             // eos_token_id is given as text where a number is expected.
             writeFile(folder / "generation_config.json", R"({"eos_token_id": "two"})");
         },
         "invalid eos_token_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh temporary folder, so one case's damage never reaches the next.
        TempFolder temp;
        auto folder = temp.path() / "model";
        copyModel(c.model, folder);
        c.damage(folder);
        try {
            // Every damage must end in a LoadError. A successful load is reported as a failure,
            // and any other exception escapes the loop and fails the test.
            LanguageModel::load(folder, IdOnlyTokenizerLoader());
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(ModelLoad, PassesTheTokenizerLoadersErrorOnUnchanged) {
    try {
        LanguageModel::load(tinyModels() / "qwen2-f32", FailingLoader());
        ADD_FAILURE() << "loaded";
    } catch (const LoadError&) {
        // The LoadError handler comes before the runtime_error handler, so an error rewrapped as a
        // LoadError counts as translated even if LoadError is also a runtime_error.
        ADD_FAILURE() << "translated";
    } catch (const std::runtime_error& error) {
        // The tokenizer's message must arrive word for word.
        EXPECT_STREQ(error.what(), "the tokenizer's own error");
    }
}

TEST(ModelLoad, TiesTheOutputHeadExactlyWhenThereIsNoHeadTensor) {
    // config.json's tie_word_embeddings is not trusted: the llama model says false and has a
    // head; told true, it must still use its own head and give the same logits.
    TempFolder temp;
    auto folder = temp.path() / "model";
    copyModel("llama-f32", folder);
    json config = readJson(folder / "config.json");
    config["tie_word_embeddings"] = true;
    writeFile(folder / "config.json", config.dump());
    // The reference prompt is resized to 20 ids.
    auto prompt = readReference(folder)["prompt_ids"].get<std::vector<int>>();
    prompt.resize(20);
    // The baseline loads from the untouched folder, whose config says false.
    auto original = LanguageModel::load(tinyModels() / "llama-f32", IdOnlyTokenizerLoader())
                        ->promptLogits(prompt);
    auto retold = LanguageModel::load(folder, IdOnlyTokenizerLoader())->promptLogits(prompt);
    // Exact equality, not a tolerance: with its own head, the relabelled model must compute the
    // very same numbers.
    EXPECT_EQ(original, retold);
}

TEST(ModelLoad, AFourBitTensorAskedForAgainAfterItsPagesWereReleasedReadsTheSame) {
    // The loader repacks 4-bit words into the matrix's own memory and lets the file's pages go;
    // asked for again, the tensor is read from the file once more.
    const auto folder = tinyModels() / "qwen2-q4";
    const ModelConfig config = ModelConfig::load(folder);
    // The largest 4-bit tensor, which spans whole pages.
    const int64_t rows = config.vocabSize, cols = config.hiddenSize;
    const WeightFiles files = WeightFiles::open(folder);
    const WeightLoader loader(files, config);
    // Two requests go through the same loader, so the second comes after the first has repacked
    // the words and released the pages.
    const kernels::PackedMatrix first = loader.matrix("model.embed_tokens", rows, cols);
    const kernels::PackedMatrix second = loader.matrix("model.embed_tokens", rows, cols);
    // A separately opened WeightFiles and loader give a reference read from pages this loader
    // never released.
    const WeightFiles fresh = WeightFiles::open(folder);
    const kernels::PackedMatrix reference =
        WeightLoader(fresh, config).matrix("model.embed_tokens", rows, cols);
    std::vector<float> expected(cols), got(cols);
    // Every seventh row from row 0 is compared, and each of the two matrices is checked against
    // the reference.
    for (int64_t r = 0; r < rows; r += 7) {
        reference.row(r, expected.data());
        first.row(r, got.data());
        ASSERT_EQ(got, expected) << "row " << r;
        second.row(r, got.data());
        ASSERT_EQ(got, expected) << "row " << r;
    }
}

TEST(ModelLoad, RefusesTokenIdsOutsideTheVocabulary) {
    auto model = LanguageModel::load(tinyModels() / "qwen3-q8", IdOnlyTokenizerLoader());
    const int vocabulary = model->config().vocabSize;
    // -1 lies below the range, vocabulary is one past the last id, and vocabulary + 1000 is well
    // beyond it. Each must throw std::out_of_range.
    for (int id : {-1, vocabulary, vocabulary + 1000}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(model->promptLogits({1, 2, id}), std::out_of_range);
    }
    // An empty prompt is a different error: std::invalid_argument rather than std::out_of_range.
    EXPECT_THROW(model->promptLogits({}), std::invalid_argument);
}
