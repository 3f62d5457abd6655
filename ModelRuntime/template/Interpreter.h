// Renders a parsed template against a context of values.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "ModelRuntime/template/Ast.h"

namespace haldimere::runtime::jinja {

struct RenderOptions {
    Budget budget;
    // The time strftime_now formats; the current time when absent (tests fix it).
    std::optional<std::time_t> now;
};

// Throws TemplateError naming the template line where rendering failed, including the message
// of raise_exception("...") calls.
std::string render(const Template& tmpl, const Object& context, RenderOptions options = {});

} // namespace haldimere::runtime::jinja
