// Builds the parsed form of a template from its tokens.
#pragma once

#include <string>

#include "ModelRuntime/template/Ast.h"

namespace haldimere::runtime::jinja {

// Expressions and blocks nested deeper than this are refused, so that parsing, rendering and
// freeing a template cannot exhaust the stack.
inline constexpr int maxNesting = 128;

// Throws TemplateError naming the line of the first syntax error.
Template parse(const std::string& source);

} // namespace haldimere::runtime::jinja
