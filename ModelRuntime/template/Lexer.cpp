// Template lexer: text runs between tags, and the tokens inside tags.
#include "ModelRuntime/template/Lexer.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "ModelRuntime/template/ChatTemplate.h"

namespace haldimere::runtime::jinja {

// Turns template source into a flat token list in one left-to-right pass. run alternates between a
// text run, found by findTag, and the inside of a tag, which lexTag breaks into names, numbers,
// strings and operators up to the matching close. Whitespace control is carried between these
// steps: the tag just closed picks, through the lead variable, how the start of the next text run
// is trimmed, while a "-" after the next opener, or spaces before it at a line start, trim the end
// of that run. advanceLines counts each source newline once, through counted_, so each token
// records the line it starts on, and a returned list always ends with an end token.
void throwSyntaxError(int line, const std::string& detail) {
    throw TemplateError("Chat template syntax error on line " + std::to_string(line) + ": " +
                        detail);
}

namespace {

// The six ASCII whitespace bytes, written out so the result never depends on the locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Names are ASCII only, so any other byte inside a tag falls through to the operator branch of
// lexTag and is reported as an unexpected character.
bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Single use: run moves tokens_ out, so each Lexer produces one token list.
class Lexer {
  public:
    explicit Lexer(const std::string& source) : src_(source) {
        // Like the reference renderers, a single trailing newline is not part of the output.
        if (!src_.empty() && src_.back() == '\n') src_.pop_back();
    }

    std::vector<Token> run() {
        // lead says how the previous tag's close affects the next text run: stripWhitespace after
        // "-}}", "-%}" or "-#}"; trimNewline after a plain "%}" or "#}", which drops exactly one
        // leading newline; keep after a plain "}}".
        enum class Lead { keep, stripWhitespace, trimNewline } lead = Lead::keep;
        while (pos_ < src_.size()) {
            // findTag returns src_.size() when no tag remains, so text then takes the rest of the
            // source.
            const size_t tag = findTag(pos_);
            std::string text = src_.substr(pos_, tag - pos_);
            if (lead == Lead::stripWhitespace) {
                size_t k = 0;
                while (k < text.size() && isSpace(text[k]))
                    ++k;
                text.erase(0, k);
            } else if (lead == Lead::trimNewline && !text.empty() && text[0] == '\n') {
                text.erase(0, 1);
            }
            if (tag == src_.size()) {
                emitText(std::move(text), tag);
                break;
            }
            // kind is the opener's second character ('{', '%' or '#'); marker is its third, or
            // '\0' when the source ends right after the opener.
            const char kind = src_[tag + 1];
            const char marker = tag + 2 < src_.size() ? src_[tag + 2] : '\0';
            // A "-" after the opener strips all trailing whitespace of the run, newlines included,
            // and takes precedence over lstrip_blocks.
            if (marker == '-') {
                while (!text.empty() && isSpace(text.back()))
                    text.pop_back();
            } else if (kind != '{') {
                // lstrip_blocks: spaces and tabs between a line start and a block or comment tag.
                size_t p = tag;
                // The walk stops at pos_, so only the current run is inspected. For example, with
                // the run "a\n  " before "{%", p moves back two places onto a newline and the two
                // spaces are cut, leaving "a\n".
                while (p > pos_ && src_[p - 1] != '\n' && isSpace(src_[p - 1]))
                    --p;
                // p == 0 covers a tag on the first line of the source. A tag that follows another
                // tag on the same line fails both tests and keeps its spaces.
                if (p == 0 || src_[p - 1] == '\n') {
                    const size_t strip = std::min(text.size(), tag - p);
                    text.resize(text.size() - strip);
                }
            }
            emitText(std::move(text), tag);
            // Skips "{x" and the optional "-" so that lexTag and skipComment start inside the tag.
            pos_ = tag + (marker == '-' ? 3 : 2);
            bool trimAfter = false;
            if (kind == '#') {
                trimAfter = skipComment(tag);
            } else {
                trimAfter = lexTag(kind == '{');
            }
            lead = trimAfter ? Lead::stripWhitespace : kind == '{' ? Lead::keep : Lead::trimNewline;
        }
        // The end token lets the parser peek past the last real token without bounds checks.
        tokens_.push_back(Token{TokenType::end, "", line_, 0, 0.0});
        return std::move(tokens_);
    }

  private:
    // The bound i + 1 < size means a lone '{' as the final character stays text.
    size_t findTag(size_t from) const {
        for (size_t i = from; i + 1 < src_.size(); ++i) {
            if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
                return i;
        }
        return src_.size();
    }

    void emitText(std::string text, size_t upTo) {
        // The line is taken before advancing, so a text token records the line its run begins on;
        // an empty run still advances the line count but emits nothing.
        const int startLine = line_;
        advanceLines(upTo);
        if (!text.empty())
            tokens_.push_back(Token{TokenType::text, std::move(text), startLine, 0, 0.0});
    }

    // Counts the newlines of the source up to `upTo` (exclusive) into the current line.
    void advanceLines(size_t upTo) {
        // counted_ only grows, so a call with a smaller upTo does nothing and no newline is
        // counted twice.
        for (; counted_ < upTo && counted_ < src_.size(); ++counted_)
            if (src_[counted_] == '\n') ++line_;
    }

    // Returns whether the comment ends with "-#}".
    bool skipComment(size_t tagStart) {
        // Comments do not nest, so the first "#}" after the opener closes the comment.
        const size_t end = src_.find("#}", pos_);
        if (end == std::string::npos) throwSyntaxError(line_, "a comment is not closed.");
        // The end - 1 >= pos_ test keeps the opener's own dash from counting. In "{#-#}", tagStart
        // is 0, pos_ is 3 and end is 3, so src_[2] is the opener's '-' and there is no strip.
        const bool strip = end > tagStart + 2 && src_[end - 1] == '-' && end - 1 >= pos_;
        pos_ = end + 2;
        advanceLines(pos_);
        return strip;
    }

    // Lexes the inside of {{ }} or {% %} up to its end; returns whether the end had a "-".
    bool lexTag(bool expression) {
        // Kept so that an unclosed tag is reported at the line where it opened.
        const int openLine = line_;
        tokens_.push_back(Token{expression ? TokenType::expressionStart : TokenType::statementStart,
                                expression ? "{{" : "{%", line_, 0, 0.0});
        const std::string_view close = expression ? "}}" : "%}";
        // Counts open brackets so that a close sequence inside them is not taken as the tag's end.
        // In "{{ {'a':1}}}", nesting is 1 after the 1, so the first '}' lexes as an operator and
        // the remaining "}}" closes the tag.
        int nesting = 0;
        while (true) {
            while (pos_ < src_.size() && isSpace(src_[pos_]))
                ++pos_;
            advanceLines(pos_);
            if (pos_ >= src_.size())
                throwSyntaxError(openLine, expression ? "an expression tag is not closed."
                                                      : "a statement tag is not closed.");
            const std::string_view rest = std::string_view(src_).substr(pos_);
            if (nesting == 0) {
                const bool dash = rest.size() > 2 && rest[0] == '-' && rest.substr(1, 2) == close;
                if (dash || rest.substr(0, 2) == close) {
                    tokens_.push_back(
                        Token{expression ? TokenType::expressionEnd : TokenType::statementEnd,
                              std::string(close), line_, 0, 0.0});
                    pos_ += dash ? 3 : 2;
                    return dash;
                }
            }
            const char c = src_[pos_];
            if (isNameStart(c)) {
                size_t end = pos_;
                while (end < src_.size() && (isNameStart(src_[end]) || isDigit(src_[end])))
                    ++end;
                tokens_.push_back(
                    Token{TokenType::name, src_.substr(pos_, end - pos_), line_, 0, 0.0});
                pos_ = end;
            } else if (isDigit(c)) {
                lexNumber();
            } else if (c == '"' || c == '\'') {
                lexString(c);
            } else {
                // The six pairs differ in their first two characters, so at most one matches and
                // overwrites op.
                static constexpr std::string_view twoChar[] = {"==", "!=", "<=", ">=", "//", "**"};
                std::string op(1, c);
                for (auto candidate : twoChar)
                    if (rest.substr(0, 2) == candidate) op = std::string(candidate);
                // Two-character operators skip this check, so "!=" is accepted while a lone '!' is
                // an error.
                if (op.size() == 1 &&
                    std::string_view("+-*/%~<>=()[]{},.:|").find(c) == std::string_view::npos)
                    throwSyntaxError(line_, "unexpected character '" + op + "'.");
                if (c == '(' || c == '[' || c == '{') ++nesting;
                // The nesting count never drops below zero, so an unmatched ')' inside a tag
                // cannot hide a later close.
                if ((c == ')' || c == ']' || c == '}') && nesting > 0) --nesting;
                tokens_.push_back(Token{TokenType::operatorSymbol, op, line_, 0, 0.0});
                pos_ += op.size();
            }
        }
    }

    // Underscores act as digit separators and are dropped before conversion.
    void lexNumber() {
        size_t end = pos_;
        bool isFloat = false;
        while (end < src_.size() && (isDigit(src_[end]) || src_[end] == '_'))
            ++end;
        // A '.' makes a float only when a digit follows, so "1.x" lexes as the integer 1 followed
        // by a '.' operator.
        if (end + 1 < src_.size() && src_[end] == '.' && isDigit(src_[end + 1])) {
            isFloat = true;
            ++end;
            while (end < src_.size() && (isDigit(src_[end]) || src_[end] == '_'))
                ++end;
        }
        // The exponent is consumed only when digits follow the optional sign, so in "1e" the 'e'
        // is lexed as a separate name.
        if (end < src_.size() && (src_[end] == 'e' || src_[end] == 'E')) {
            size_t k = end + 1;
            if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) ++k;
            if (k < src_.size() && isDigit(src_[k])) {
                isFloat = true;
                end = k;
                while (end < src_.size() && isDigit(src_[end]))
                    ++end;
            }
        }
        std::string digits;
        for (size_t i = pos_; i < end; ++i)
            if (src_[i] != '_') digits += src_[i];
        Token token{TokenType::integer, digits, line_, 0, 0.0};
        // errno is cleared so that an ERANGE can only come from this strtoll call.
        errno = 0;
        if (!isFloat) {
            token.integer = std::strtoll(digits.c_str(), nullptr, 10);
            if (errno == ERANGE) isFloat = true; // too large for an integer: keep it as a float
        }
        if (isFloat) {
            token.type = TokenType::floating;
            token.number = std::strtod(digits.c_str(), nullptr);
        }
        tokens_.push_back(std::move(token));
        pos_ = end;
    }

    // Raw newlines may appear inside the literal; the token keeps startLine, and advanceLines
    // afterwards counts the newlines the literal spans.
    void lexString(char quote) {
        const int startLine = line_;
        std::string value;
        size_t i = pos_ + 1;
        while (true) {
            if (i >= src_.size()) throwSyntaxError(startLine, "a string is not closed.");
            const char c = src_[i];
            if (c == quote) break;
            // An escaped quote does not end the string. A backslash as the source's last character
            // is appended as is, and the next loop pass then reports the string as unclosed.
            if (c == '\\' && i + 1 < src_.size()) {
                const char e = src_[i + 1];
                switch (e) {
                case 'n':
                    value += '\n';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 'b':
                    value += '\b';
                    break;
                case 'f':
                    value += '\f';
                    break;
                case '\\':
                    value += '\\';
                    break;
                case '\'':
                    value += '\'';
                    break;
                case '"':
                    value += '"';
                    break;
                // Unknown escapes keep both characters, so "\d" stays as a backslash followed by
                // 'd'.
                default:
                    value += '\\';
                    value += e;
                    break;
                }
                i += 2;
                continue;
            }
            value += c;
            ++i;
        }
        tokens_.push_back(Token{TokenType::string, std::move(value), startLine, 0, 0.0});
        pos_ = i + 1;
        advanceLines(pos_);
    }

    // src_ is the source without its trailing newline; pos_ is the next unread index; counted_ is
    // how far newlines have been counted; line_ is the current line, starting at 1.
    std::string src_;
    size_t pos_ = 0;
    size_t counted_ = 0;
    int line_ = 1;
    std::vector<Token> tokens_;
};

} // namespace

std::vector<Token> tokenize(const std::string& source) {
    return Lexer(source).run();
}

} // namespace haldimere::runtime::jinja
