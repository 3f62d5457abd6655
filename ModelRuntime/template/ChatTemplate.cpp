// Finds a model folder's chat template and renders conversations with it.
#include "ModelRuntime/template/ChatTemplate.h"

#include "ModelRuntime/io/LoadError.h"
#include "ModelRuntime/io/ModelFile.h"
#include "ModelRuntime/template/Interpreter.h"
#include "ModelRuntime/template/Parser.h"

namespace haldimere::runtime {

namespace {

// A chat template file, read as a model file (no link, FIFO or huge file); its failures are
// template errors.
std::string readFile(const std::filesystem::path& path) {
    // readModelFile reports failures as LoadError; rethrowing its message as TemplateError lets
    // callers of find catch a single exception type for every template problem.
    try {
        return readModelFile(path);
    } catch (const LoadError& error) {
        throw TemplateError(error.what());
    }
}

// A chat_template entry: the text itself, or a list of {name, template} with a "default".
std::optional<std::string> templateText(const nlohmann::ordered_json& entry) {
    // A plain string entry is the template text itself, returned as is.
    if (entry.is_string()) return entry.get<std::string>();
    if (entry.is_array()) {
        // Only object entries whose "name" is "default" and whose "template" is a string count;
        // the first such entry wins, and entries of any other shape are skipped.
        for (const auto& named : entry) {
            if (named.is_object() && named.value("name", "") == "default" &&
                named.contains("template") && named["template"].is_string())
                return named["template"].get<std::string>();
        }
    }
    // Any other JSON kind, or a list without a usable default entry, yields no text.
    return std::nullopt;
}

} // namespace

ChatTemplate::ChatTemplate(std::shared_ptr<const jinja::Template> parsed)
    : parsed_(std::move(parsed)) {}

std::optional<ChatTemplate> ChatTemplate::find(const std::filesystem::path& folder,
                                               const nlohmann::ordered_json& tokenizerConfig) {
    // The error_code overloads make a missing or unreadable path report false instead of throwing,
    // so the search moves on to the next source.
    std::error_code error;
    const auto jinjaFile = folder / "chat_template.jinja";
    // A chat_template.jinja file takes precedence over every other source; if it cannot be read,
    // the TemplateError propagates and the later sources are not tried.
    if (std::filesystem::is_regular_file(jinjaFile, error)) return fromSource(readFile(jinjaFile));

    if (tokenizerConfig.is_object() && tokenizerConfig.contains("chat_template")) {
        // When the tokenizer config's entry yields no text, the search falls through to
        // chat_template.json rather than failing.
        if (auto text = templateText(tokenizerConfig["chat_template"])) return fromSource(*text);
    }

    const auto jsonFile = folder / "chat_template.json";
    if (std::filesystem::is_regular_file(jsonFile, error)) {
        nlohmann::ordered_json json;
        try {
            json = parseOrderedModelJson(readFile(jsonFile), "chat_template.json");
        } catch (const LoadError& error) {
            throw TemplateError(error.what());
        }
        // Unlike the tokenizer config, a chat_template.json that exists but holds no usable
        // template is an error, not a reason to return nullopt.
        if (!json.is_object() || !json.contains("chat_template"))
            throw TemplateError("The chat template file chat_template.json is not valid.");
        if (auto text = templateText(json["chat_template"])) return fromSource(*text);
        throw TemplateError("The chat template file chat_template.json is not valid.");
    }
    return std::nullopt;
}

ChatTemplate ChatTemplate::fromSource(const std::string& source) {
    // The source is parsed here, once; every copy of the result shares the parsed tree.
    return ChatTemplate(std::make_shared<const jinja::Template>(jinja::parse(source)));
}

std::string ChatTemplate::render(const nlohmann::ordered_json& messages,
                                 const nlohmann::ordered_json& tools, bool addGenerationPrompt,
                                 const nlohmann::ordered_json& extraContext,
                                 const std::string& bosToken, const std::string& eosToken) const {
    // Conversion from JSON may throw RenderError, so the context is built inside the try block and
    // that error is reported as a TemplateError about the conversation.
    jinja::Object context;
    try {
        context.set("messages", jinja::Value::fromJson(messages));
        if (!tools.is_null()) context.set("tools", jinja::Value::fromJson(tools));
        context.set("add_generation_prompt", jinja::Value::boolean(addGenerationPrompt));
        context.set("bos_token", jinja::Value::string(bosToken));
        context.set("eos_token", jinja::Value::string(eosToken));
        // The extra keys are set after the fixed ones, and only when extraContext is an object;
        // any other JSON kind is ignored.
        if (extraContext.is_object()) {
            for (const auto& [key, value] : extraContext.items())
                context.set(key, jinja::Value::fromJson(value));
        }
    } catch (const jinja::RenderError& e) {
        throw TemplateError(std::string("The chat template cannot take this conversation: ") +
                            e.what());
    }
    // Errors raised while rendering arrive as TemplateError from the interpreter, already naming
    // the template line.
    return jinja::render(*parsed_, context);
}

} // namespace haldimere::runtime
