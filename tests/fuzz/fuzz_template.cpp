// Fuzz target: any template text, parsed and rendered with a small conversation, must end in
// output or a TemplateError; never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ModelRuntime/template/ChatTemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using haldimere::runtime::ChatTemplate;
    static const auto messages = nlohmann::ordered_json::parse(R"([
        {"role": "system", "content": "Answer from the documents."},
        {"role": "user", "content": "Who signed the lease?"},
        {"role": "assistant", "content": "<think>\nLook it up.\n</think>\n\nMs. Keller [1].",
         "tool_calls": [{"function": {"name": "search", "arguments": {"q": "lease"}}}]},
        {"role": "tool", "content": "<tool_response>ok</tool_response>"},
        {"role": "user", "content": [{"type": "text", "text": "And when?"}, {"type": "image"}]}
    ])");
    static const auto tools = nlohmann::ordered_json::parse(
        R"([{"type": "function", "function": {"name": "search", "parameters": {"type": "object"}}}])");
    static const auto extra = nlohmann::ordered_json::parse(
        R"({"enable_thinking": false, "date_string": "02 Mar 2026"})");
    try {
        const auto chat =
            ChatTemplate::fromSource(std::string(reinterpret_cast<const char*>(data), size));
        chat.render(messages, tools, true, extra, "<s>", "</s>");
        chat.render(messages, nullptr, false, nullptr, "", "");
    } catch (const haldimere::runtime::TemplateError&) {
        // Refusing a template with a sentence is the expected outcome for most inputs.
    }
    return 0;
}
