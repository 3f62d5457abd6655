// Tokenizer speed: load time of each model folder given (the story model by default), and the
// time to encode and decode a prompt of about 2,000 tokens, first with a cold word cache and
// then again. Usage: llm_tokenizer [model folder...]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ModelRuntime/tokenizer/Tokenizer.h"

using haldimere::runtime::Tokenizer;

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A prompt like the ones the program builds: cited passages of mixed prose, numbers and code.
std::string samplePrompt() {
    std::string prompt =
        "Answer the question using only the passages below, citing them as [1], [2].\n\n";
    for (int i = 1; prompt.size() < 9000; ++i) {
        prompt +=
            "[" + std::to_string(i) + "] Clause " + std::to_string(i * 7 % 31) +
            ".2 of the agreement dated 2024-0" + std::to_string(i % 9 + 1) +
            "-15 provides that the supplier shall deliver " + std::to_string(i * 125) +
            " units to the client's warehouse in Zürich within thirty days; late delivery "
            "incurs a penalty of 0.5% per week (max. €" +
            std::to_string(i * 1000) +
            ").\n"
            "    if (delivered < ordered) { penalty += weeks * rate; }  // Vertragsstrafe\n\n";
    }
    return prompt + "Question: What happens if the delivery is late?";
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> folders(argv + 1, argv + argc);
    if (folders.empty())
        folders.push_back(std::string(HALDIMERE_TEST_DATA_DIR) + "/models/stories260K");
    const std::string prompt = samplePrompt();
    for (const auto& folder : folders) {
        auto start = std::chrono::steady_clock::now();
        const auto tokenizer = Tokenizer::load(folder);
        const double loadMs = millisecondsSince(start);

        start = std::chrono::steady_clock::now();
        const auto ids = tokenizer->encode(prompt, false);
        const double coldMs = millisecondsSince(start);
        start = std::chrono::steady_clock::now();
        const auto again = tokenizer->encode(prompt, false);
        const double warmMs = millisecondsSince(start);
        start = std::chrono::steady_clock::now();
        const std::string text = tokenizer->decode(ids, false);
        const double decodeMs = millisecondsSince(start);

        std::printf("%s\n  load %.0f ms; %zu bytes -> %zu tokens: encode %.2f ms cold, %.2f ms "
                    "warm; decode %.2f ms%s\n",
                    folder.c_str(), loadMs, prompt.size(), ids.size(), coldMs, warmMs, decodeMs,
                    again == ids ? "" : " (encodings differ!)");
    }
    return 0;
}
