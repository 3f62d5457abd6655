// How responsive the desktop program's main thread stays while AppModel works in the background:
// the longest gap between ticks of a 1 ms timer on the main thread while `add` reads a 300-page
// PDF, while a random model of Qwen2.5-0.5B's shapes (4-bit, as the catalog's release) is
// fingerprinted and loaded, and while a 500-token answer streams from it. Goal: under 20 ms.
//
// Each figure comes with the part of the longest gap that the main thread spent waiting for a
// core, and with the most CPU time the main thread itself used between two ticks: on a machine
// with more runnable threads than cores, a gap can be the scheduler's rather than the program's.
// An idle measurement of the same timer comes first for comparison.
//
// The PDF and the model are written to a temporary folder here. The model has random weights and
// no tokenizer, so its Generator runs the runtime on made-up prompt ids and streams one short
// word per generated token: the same work per token as a real model, without the tokenizer files
// that no random model can have.
#include "Haldimere/state/AppModel.h"
#include "ModelRuntime/LanguageModel.h"
#include "bench/support/NoTokenizer.h"
#include "bench/support/Safetensors.h"
#include "tests/Haldimere/support/PdfBytes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace haldimere;
using namespace haldimere::desktop;
using namespace haldimere::bench;

namespace {

// ---- the 300-page PDF ----

std::string pdfOfPages(int pageCount) {
    const char* words[] = {"tenant",   "landlord", "rent",  "deposit",  "repair",    "notice",
                           "premises", "garden",   "keys",  "meter",    "insurance", "term",
                           "clause",   "payment",  "month", "schedule", "inventory", "access"};
    std::mt19937 random(7);
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int page = 0; page < pageCount; ++page)
        kids += std::to_string(3 + 2 * page) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageCount) +
                      " >>");
    const int font = 3 + 2 * pageCount;
    for (int page = 0; page < pageCount; ++page) {
        std::string stream = "BT /F1 10 Tf 40 760 Td 13 TL\n";
        for (int line = 0; line < 45; ++line) {
            std::string text = "Clause " + std::to_string(page * 45 + line + 1) + ".";
            for (int w = 0; w < 12; ++w)
                text += std::string(" ") + words[random() % std::size(words)];
            stream += "(" + text + ".) Tj T*\n";
        }
        stream += "ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                          std::to_string(4 + 2 * page) + " 0 R /Resources << /Font << /F1 " +
                          std::to_string(font) + " 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                          "\nendstream");
    }
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return haldimere::testing::pdfFromObjects(objects);
}

// ---- the random Qwen2.5-0.5B-shaped model ----

uint64_t nextRandom(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// BF16 values of magnitude 2^-7 .. 1 with random signs: no NaNs or subnormals.
uint16_t randomBF16(uint64_t& state) {
    const uint64_t r = nextRandom(state);
    return static_cast<uint16_t>(((r & 1) << 15) | ((120 + (r >> 8) % 7) << 7) |
                                 ((r >> 16) & 0x7f));
}

void writeQwenShapedModel(const fs::path& folder) {
    const int64_t hidden = 896, intermediate = 4864, layers = 24, heads = 14, kvHeads = 2,
                  headDim = 64, vocab = 151936, bits = 4;
    fs::create_directories(folder);
    nlohmann::json config = {
        {"model_type", "qwen2"},
        {"hidden_size", hidden},
        {"intermediate_size", intermediate},
        {"num_hidden_layers", layers},
        {"num_attention_heads", heads},
        {"num_key_value_heads", kvHeads},
        {"head_dim", headDim},
        {"vocab_size", vocab},
        {"rms_norm_eps", 1e-6},
        {"rope_theta", 1000000.0},
        {"max_position_embeddings", 32768},
        {"tie_word_embeddings", true},
        {"torch_dtype", "bfloat16"},
        {"quantization", {{"group_size", 64}, {"bits", bits}}},
    };
    std::ofstream(folder / "config.json") << config.dump(2);

    struct Tensor {
        std::string name, dtype;
        std::vector<int64_t> shape;
        int64_t bytes;
        bool ones; // norms are ones; everything else random
    };
    std::vector<Tensor> tensors;
    auto linear = [&](const std::string& module, int64_t rows, int64_t cols) {
        tensors.push_back(
            {module + ".weight", "U32", {rows, cols * bits / 32}, rows * cols * bits / 8, false});
        tensors.push_back({module + ".scales", "BF16", {rows, cols / 64}, rows * cols / 32, false});
        tensors.push_back({module + ".biases", "BF16", {rows, cols / 64}, rows * cols / 32, false});
    };
    auto vector = [&](const std::string& name, int64_t size, bool ones) {
        tensors.push_back({name, "BF16", {size}, size * 2, ones});
    };
    linear("model.embed_tokens", vocab, hidden);
    vector("model.norm.weight", hidden, true);
    const int64_t q = heads * headDim, kv = kvHeads * headDim;
    for (int64_t l = 0; l < layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        vector(p + "input_layernorm.weight", hidden, true);
        vector(p + "post_attention_layernorm.weight", hidden, true);
        linear(p + "self_attn.q_proj", q, hidden);
        linear(p + "self_attn.k_proj", kv, hidden);
        linear(p + "self_attn.v_proj", kv, hidden);
        linear(p + "self_attn.o_proj", hidden, q);
        vector(p + "self_attn.q_proj.bias", q, false);
        vector(p + "self_attn.k_proj.bias", kv, false);
        vector(p + "self_attn.v_proj.bias", kv, false);
        linear(p + "mlp.gate_proj", intermediate, hidden);
        linear(p + "mlp.up_proj", intermediate, hidden);
        linear(p + "mlp.down_proj", hidden, intermediate);
    }
    std::ofstream file(folder / "model.safetensors", std::ios::binary);
    writeSafetensorsHeader(file, safetensorsHeader(tensors));
    uint64_t state = 99;
    std::vector<uint16_t> chunk;
    for (const Tensor& t : tensors) {
        chunk.resize(static_cast<size_t>(t.bytes / 2));
        for (uint16_t& value : chunk) {
            value = t.ones             ? uint16_t{0x3f80}
                    : t.dtype == "U32" ? static_cast<uint16_t>(nextRandom(state))
                                       : randomBF16(state);
        }
        file.write(reinterpret_cast<const char*>(chunk.data()), t.bytes);
    }
}

// Runs the model on made-up ids, about one per four characters of the prompt, and streams one
// word per generated token, never stopping early.
class RandomModelGenerator : public Generator {
  public:
    explicit RandomModelGenerator(std::shared_ptr<const runtime::LanguageModel> model)
        : model_(std::move(model)) {}

    std::string modelName() const override { return "Random Qwen2.5-0.5B"; }

    std::string generate(const std::string& system, const std::string& user, int maxTokens,
                         const TokenCallback& onToken) override {
        std::vector<int> prompt((system.size() + user.size()) / 4 + 1);
        std::mt19937 random(static_cast<unsigned>(user.size()));
        for (int& id : prompt)
            id = static_cast<int>(random() % 151936);
        runtime::GenerateParameters parameters;
        parameters.maxTokens = maxTokens;
        parameters.temperature = 0.1f;
        std::string text;
        model_->generate(prompt, parameters, {}, [&](int id) {
            text += " w" + std::to_string(id % 1000);
            onToken(text);
            ++tokens;
        });
        return text;
    }

    std::atomic<int> tokens = 0;

  private:
    std::shared_ptr<const runtime::LanguageModel> model_;
};

// The longest gap between ticks of a 1 ms timer while `until` is false, and the most CPU time
// the main thread itself spent between two ticks: on a loaded machine a gap can be the
// scheduler's (the thread waiting for a core) rather than work done on the main thread.
struct Stall {
    double longestMilliseconds = 0;
    double longestBusyMilliseconds = 0;
    double waitingInLongest = 0; // of the longest gap, the time spent waiting for a core
    double seconds = 0;
};

// The time this thread has spent runnable but waiting for a core, in nanoseconds.
double runQueueNanoseconds() {
    std::ifstream stat("/proc/thread-self/schedstat");
    double running = 0, waiting = 0;
    stat >> running >> waiting;
    return waiting;
}

double threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

Stall measureUntil(const std::function<bool()>& until) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    double lastCpu = threadCpuNanoseconds();
    double lastWaiting = runQueueNanoseconds();
    Stall stall;
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double cpu = threadCpuNanoseconds();
        const double waiting = runQueueNanoseconds();
        if ((now - last) / 1e6 > stall.longestMilliseconds) {
            stall.longestMilliseconds = (now - last) / 1e6;
            stall.waitingInLongest = (waiting - lastWaiting) / 1e6;
        }
        lastWaiting = waiting;
        stall.longestBusyMilliseconds =
            std::max(stall.longestBusyMilliseconds, (cpu - lastCpu) / 1e6);
        last = now;
        lastCpu = cpu;
    });
    timer.start();
    while (!until())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    timer.stop();
    stall.seconds = clock.nsecsElapsed() / 1e9;
    return stall;
}

void report(const char* what, const Stall& stall) {
    std::printf("%-44s longest gap %6.1f ms (%s; %.1f ms of it waiting for a core); main "
                "thread's own work between ticks at most %.1f ms; %.2f s\n",
                what, stall.longestMilliseconds,
                stall.longestMilliseconds < 20 ? "under 20 ms" : "OVER 20 ms",
                stall.waitingInLongest, stall.longestBusyMilliseconds, stall.seconds);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const fs::path scratch =
        fs::temp_directory_path() / ("haldimere-responsiveness-" + std::to_string(getpid()));
    fs::create_directories(scratch);

    const fs::path pdf = scratch / "Lease bundle.pdf";
    std::ofstream(pdf, std::ios::binary) << pdfOfPages(300);
    const fs::path model = scratch / "random-qwen2.5-0.5b";
    writeQwenShapedModel(model);
    std::printf("300-page PDF: %.1f MB; model folder: %.0f MB\n", fs::file_size(pdf) / 1e6,
                fs::file_size(model / "model.safetensors") / 1e6);

    std::shared_ptr<RandomModelGenerator> generator;
    {
        AppModel::Options options;
        options.support = scratch / "support";
        options.sharedModels = [] { return std::optional<fs::path>(); };
        options.settings = std::make_shared<QSettings>(
            QString::fromStdString((scratch / "settings.ini").string()), QSettings::IniFormat);
        options.modelLoader = [&](const fs::path& folder, const std::string&) {
            generator = std::make_shared<RandomModelGenerator>(
                runtime::LanguageModel::load(folder, NoTokenizerLoader()));
            return generator;
        };
        AppModel app(options);
        app.newMatter("Responsiveness");

        // What the machine itself gives: the same timer with nothing else running.
        QElapsedTimer idle;
        idle.start();
        report("idle: nothing running, for comparison",
               measureUntil([&] { return idle.elapsed() > 3000; }));

        app.add({pdf});
        const Stall reading = measureUntil([&] { return !app.busy(); });
        report("add: reading and storing the 300-page PDF", reading);
        if (app.notice()) std::printf("  notice: %s\n", app.notice()->c_str());
        std::printf("  documents: %zu, pages stored: %lld\n", app.documents().size(),
                    app.documents().empty() ? 0LL : (long long)app.documents().front().pages);

        app.chooseModel(model);
        const Stall loading =
            measureUntil([&] { return app.model().isReady() || app.model().isFailed(); });
        report("chooseModel: fingerprint and load", loading);
        if (app.model().isFailed()) {
            std::printf("  the model failed to load: %s\n", app.model().text.c_str());
            return 1;
        }

        app.ask("What does the clause on the deposit and the meter say?");
        const auto begin = std::chrono::steady_clock::now();
        const Stall answering = measureUntil([&] { return !app.asking(); });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        report("ask: a 500-token answer streaming", answering);
        const auto turns = app.turns(*app.selected());
        if (!turns.empty() && turns.back().error) {
            std::printf("  the question failed: %s\n", turns.back().error->c_str());
        }
        std::printf("  tokens generated (keyword call and answer): %d in %.2f s\n",
                    generator->tokens.load(), seconds);
    }
    fs::remove_all(scratch);
    return 0;
}
