// Splits template source into text and the tokens of its {{ }} and {% %} tags, applying the
// whitespace rules chat templates are written for: trim_blocks, lstrip_blocks and "-" markers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace haldimere::runtime::jinja {

enum class TokenType {
    text,
    expressionStart, // {{
    expressionEnd,   // }}
    statementStart,  // {%
    statementEnd,    // %}
    name,
    string,
    integer,
    floating,
    operatorSymbol,
    end,
};

struct Token {
    TokenType type = TokenType::end;
    std::string text; // text, name, operator, or the string literal's value
    int line = 1;
    int64_t integer = 0;
    double number = 0.0;
};

// Throws TemplateError naming the line of a malformed tag, string or comment.
std::vector<Token> tokenize(const std::string& source);

// The message of a template that cannot be parsed.
[[noreturn]] void throwSyntaxError(int line, const std::string& detail);

} // namespace haldimere::runtime::jinja
