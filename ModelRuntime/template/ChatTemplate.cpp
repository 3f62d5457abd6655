// Finds a model folder's chat template and renders conversations with it.
#include "template/ChatTemplate.h"

namespace haldimere::runtime {

namespace jinja {
struct Template {
    std::string source;
};
}  // namespace jinja

ChatTemplate::ChatTemplate(std::shared_ptr<const jinja::Template> parsed)
    : parsed_(std::move(parsed)) {}

std::optional<ChatTemplate> ChatTemplate::find(const std::filesystem::path&,
                                               const nlohmann::ordered_json&) {
    return std::nullopt;
}

ChatTemplate ChatTemplate::fromSource(const std::string& source) {
    return ChatTemplate(std::make_shared<const jinja::Template>(jinja::Template{source}));
}

std::string ChatTemplate::render(const nlohmann::ordered_json&, const nlohmann::ordered_json&,
                                 bool, const nlohmann::ordered_json&, const std::string&,
                                 const std::string&) const {
    throw TemplateError("Chat templates cannot be rendered yet.");
}

}  // namespace haldimere::runtime
