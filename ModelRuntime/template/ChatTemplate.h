// A model's chat template: finds it in a model folder and renders conversations into the prompt
// text the model was trained on, with the project's own Jinja engine.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace haldimere::runtime {

// Raised for templates that cannot be read, parsed or rendered; what() names the template line.
class TemplateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace jinja {
struct Template;
}

class ChatTemplate {
  public:
    // chat_template.jinja, else tokenizer_config.json's chat_template (string, or list with a
    // "default" entry), else chat_template.json; nullopt when none. Parse errors throw
    // TemplateError naming the template line.
    static std::optional<ChatTemplate> find(const std::filesystem::path& folder,
                                            const nlohmann::ordered_json& tokenizerConfig);
    static ChatTemplate fromSource(const std::string& source);

    // Context: messages, tools (omitted when null), add_generation_prompt, bos_token, eos_token,
    // plus every key of extraContext (e.g. {"enable_thinking": false, "reasoning_effort": "low"}).
    std::string render(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                       bool addGenerationPrompt, const nlohmann::ordered_json& extraContext,
                       const std::string& bosToken, const std::string& eosToken) const;

  private:
    explicit ChatTemplate(std::shared_ptr<const jinja::Template> parsed);

    // Parsed once; immutable, so copies of a ChatTemplate share it.
    std::shared_ptr<const jinja::Template> parsed_;
};

} // namespace haldimere::runtime
