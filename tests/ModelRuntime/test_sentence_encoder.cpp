// The sentence encoder against a plain float64 torch forward pass of tiny random BERT folders
// (F32, BF16 and F16 weights; mean and first-token pooling; with and without normalisation), on
// every kernel path, on one thread and on three; how texts become ids (the cut at the model's
// maximum length); and the load errors of broken folders.
#include "KernelPaths.h"
#include "ModelRuntime/SentenceEncoder.h"
#include "ModelRuntime/io/LoadError.h"
#include "TestFiles.h"
#include "TinyModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

namespace haldimere::runtime {
namespace {

using testing::PathGuard;
using testing::supportedPaths;
using testing::tinyEncoders;

// Runs each test once per folder name from tinyEncoderNames(); the name itself carries the pooling
// and normalisation that VectorsMatchTheTorchForwardPass expects the loaded model to report.
class TinyEncoder : public ::testing::TestWithParam<std::string> {
  protected:
    std::filesystem::path folder() const { return tinyEncoders() / GetParam(); }
};

TEST_P(TinyEncoder, VectorsMatchTheTorchForwardPass) {
    const auto model = SentenceEncoder::load(folder());
    const nlohmann::json reference = testing::readReference(folder());
    const std::string name = GetParam();
    // Any "-cls" in the name means first-token pooling, anything else mean pooling:
    // "bert-f32-mean-norm" expects Pooling::mean.
    EXPECT_EQ(model->pooling(), name.find("-cls") != std::string::npos
                                    ? SentenceEncoder::Pooling::firstToken
                                    : SentenceEncoder::Pooling::mean);
    // Only a trailing "-norm" means unit length, so "bert-f32-mean-norm" expects
    // Normalization::unitLength while a name without that suffix expects none.
    EXPECT_EQ(model->normalization(), name.ends_with("-norm")
                                          ? SentenceEncoder::Normalization::unitLength
                                          : SentenceEncoder::Normalization::none);
    EXPECT_EQ(model->maxLength(), reference.at("maxLength").get<int>());

    // Constructed before the first forcePath call so that it lives across every path the loop
    // forces.
    PathGuard guard;
    // Every supported kernel path is crossed with one and three threads and with every reference
    // input, so each input is checked once per path and thread count.
    for (const kernels::KernelPath path : supportedPaths()) {
        kernels::forcePath(path);
        for (const int threads : {1, 3}) {
            // The shared pool's thread count is global; it stays at the last value set here once
            // the loop ends.
            kernels::ThreadPool::shared().setThreadCount(threads);
            for (const auto& input : reference.at("inputs")) {
                const auto ids = input.at("ids").get<std::vector<int>>();
                const auto expected = input.at("vector").get<std::vector<double>>();
                SCOPED_TRACE(std::string(kernels::pathName(path)) + " on " +
                             std::to_string(threads) + ", " + std::to_string(ids.size()) +
                             " tokens");
                // embedIds takes the reference's ids as they stand, so this comparison does not
                // depend on the tokenizer.
                const std::vector<double> vector = model->embedIds(ids);
                ASSERT_EQ(vector.size(), expected.size());
                // Float activations against float64 over the same stored weights.
                for (size_t i = 0; i < vector.size(); ++i)
                    ASSERT_NEAR(vector[i], expected[i], 3e-5 * std::max(1.0, std::abs(expected[i])))
                        << "element " << i;
            }
        }
    }
}

TEST_P(TinyEncoder, TextsAreCutAtTheMaximumLength) {
    const auto model = SentenceEncoder::load(folder());
    const int cls = 2, sep = 3; // the fixture tokenizer's
    const std::vector<int> shortIds = model->tokenize("hello world");
    // At least the start id, two ids for the words and the end id; the comparison further down
    // reads ids 1 and 2.
    ASSERT_GE(shortIds.size(), 4u);
    EXPECT_EQ(shortIds.front(), cls);
    EXPECT_EQ(shortIds.back(), sep);

    std::string longText, longerText;
    // Two hundred words, more than maxLength ids, so tokenize has to cut.
    for (int i = 0; i < 100; ++i)
        longText += "hello world ";
    longerText = longText + "the quick brown fox";
    const std::vector<int> cut = model->tokenize(longText);
    // Even after the cut the last id is the end id, so the end id is placed after truncation
    // rather than cut away.
    ASSERT_EQ(cut.size(), static_cast<size_t>(model->maxLength()));
    EXPECT_EQ(cut.front(), cls);
    EXPECT_EQ(cut.back(), sep);
    // The ids right after the start id are the same ones the short text begins with, so the cut
    // drops the tail, not the head.
    EXPECT_EQ(std::vector<int>(cut.begin() + 1, cut.begin() + 3),
              std::vector<int>(shortIds.begin() + 1, shortIds.begin() + 3));

    const auto vector = model->embed(longText);
    ASSERT_TRUE(vector.has_value());
    // embed is tokenize followed by embedIds on the cut ids.
    EXPECT_EQ(*vector, model->embedIds(cut));
    // Texts that agree up to the cut get the same vector.
    EXPECT_EQ(*vector, *model->embed(longerText));
    EXPECT_NE(*vector, *model->embed("hello world"));

    // A text without a single token has no vector.
    EXPECT_FALSE(model->embed("").has_value());
    // White space alone yields no token either, so embed gives nullopt rather than a vector of
    // only the start and end ids.
    EXPECT_FALSE(model->embed(" \t\n ").has_value());
}

// gtest parameter names allow only letters, digits and underscores, so each '-' in a folder name
// becomes '_'.
INSTANTIATE_TEST_SUITE_P(Folders, TinyEncoder, ::testing::ValuesIn(testing::tinyEncoderNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// Reads and parses a whole JSON file; nlohmann::json::parse throws on malformed text.
nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// Each case copies the same intact folder to a fresh temporary folder, damages one file, and
// requires load to throw a LoadError with exactly the given message.
TEST(SentenceEncoderLoading, BrokenFoldersFailWithASentence) {
    struct Case {
        const char* what;
        // The cases' lambdas capture nothing, so each converts to this plain function pointer.
        void (*damage)(const std::filesystem::path& folder);
        const char* error;
    };
    const Case cases[] = {
        {"another architecture",
         [](const std::filesystem::path& f) {
             nlohmann::json config = readJson(f / "config.json");
             config["model_type"] = "roberta";
             testing::writeFile(f / "config.json", config.dump());
         },
         "Unsupported model type: roberta"},
        {"another activation",
         [](const std::filesystem::path& f) {
             nlohmann::json config = readJson(f / "config.json");
             config["hidden_act"] = "relu";
             testing::writeFile(f / "config.json", config.dump());
         },
         "The model's config.json names the activation relu, which is not GELU."},
        {"heads that do not divide the width",
         [](const std::filesystem::path& f) {
             nlohmann::json config = readJson(f / "config.json");
             config["num_attention_heads"] = 5;
             testing::writeFile(f / "config.json", config.dump());
         },
         "The model's config.json has a hidden_size that its attention heads do not divide."},
        {"max pooling",
         [](const std::filesystem::path& f) {
             nlohmann::json pooling = readJson(f / "1_Pooling" / "config.json");
             pooling["pooling_mode_max_tokens"] = true;
             testing::writeFile(f / "1_Pooling" / "config.json", pooling.dump());
         },
         "The model pools its tokens in a way this app does not run."},
        {"a dense step",
         [](const std::filesystem::path& f) {
             nlohmann::json modules = readJson(f / "modules.json");
             modules.push_back(
                 {{"idx", 3}, {"path", "3_Dense"}, {"type", "sentence_transformers.models.Dense"}});
             testing::writeFile(f / "modules.json", modules.dump());
         },
         "The model has a step this app does not run: sentence_transformers.models.Dense."},
        {"a pooling folder outside the model",
         [](const std::filesystem::path& f) {
             nlohmann::json modules = readJson(f / "modules.json");
             // Points the pooling entry, modules[1], at a relative path that climbs out of the
             // model folder.
             modules[1]["path"] = "../elsewhere";
             testing::writeFile(f / "modules.json", modules.dump());
         },
         "The model's modules.json names a folder outside the model."},
        {"a missing tensor",
         [](const std::filesystem::path& f) {
             nlohmann::json config = readJson(f / "config.json");
             // The loader then asks for layers 0 to 2; the expected message shows that the first
             // tensor it fails to find is layer 2's query weight.
             config["num_hidden_layers"] = 3;
             testing::writeFile(f / "config.json", config.dump());
         },
         "The model has no tensor encoder.layer.2.attention.self.query.weight."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempFolder folder;
        // Copied recursively so that 1_Pooling and its config come along for the pooling case.
        std::filesystem::copy(tinyEncoders() / "bert-f32-mean-norm", folder.path(),
                              std::filesystem::copy_options::recursive);
        c.damage(folder.path());
        try {
            // If load returns, the case fails with "loaded"; an exception other than LoadError
            // escapes and fails the whole test.
            SentenceEncoder::load(folder.path());
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

} // namespace
} // namespace haldimere::runtime
