// Recursive-descent parser for the template language, with Jinja's operator precedence:
// conditional < or < and < not < comparisons < + - < ~ < * / // % < ** < unary < postfix and
// filters.
#include "ModelRuntime/template/Parser.h"

#include <string_view>

#include "ModelRuntime/template/Lexer.h"

namespace haldimere::runtime::jinja {

namespace {

// Builds a Template tree from the token list by recursive descent. parseBody collects text, output
// and statement nodes until it meets a statement whose keyword is in its stop list, and the block
// parsers (if, for, set) call it back with their own closing keywords, so each closing tag is
// consumed by the block that opened it. Expressions go down one method per precedence level to
// parsePrimary, then postfix accesses, then filters and tests. The shared depth_ counter is raised
// by Depth for each recursive call and by Chain for each link of a loop-built chain, and going
// past maxNesting raises a syntax error instead of building ever deeper trees. loopDepth_ allows
// break and continue only inside loop bodies.
class Parser {
  public:
    // The list must not be empty and must end with an end token, as tokenize guarantees, because
    // peek falls back to tokens_.back() and next compares pos_ against size() - 1.
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // With no stop keywords, parseBody only returns when it reaches the end of the template.
    Template run() {
        Template result;
        const std::string stop = parseBody(result.body, {});
        if (!stop.empty()) throwSyntaxError(peek().line, "unexpected '" + stop + "'.");
        return result;
    }

  private:
    // Guards recursion: every nested block or sub-expression holds one.
    class Depth {
      public:
        // The counter goes down again in the destructor, so depth_ always equals the number of
        // guarded levels being parsed at that moment.
        Depth(Parser& p, int line) : p_(p) {
            if (++p_.depth_ > maxNesting) throwSyntaxError(line, "the template nests too deeply.");
        }
        ~Depth() { --p_.depth_; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;

      private:
        Parser& p_;
    };

    // Guards a chain of operators or postfixes, each of which nests the tree one level deeper.
    class Chain {
      public:
        explicit Chain(Parser& p) : p_(p) {}
        // Each operator or postfix in a chain wraps the previous node one level deeper without a
        // matching recursive call, so every link is counted here and all are returned at once by
        // the destructor.
        void add(int line) {
            if (++p_.depth_ > maxNesting) throwSyntaxError(line, "the template nests too deeply.");
            ++links_;
        }
        ~Chain() { p_.depth_ -= links_; }
        Chain(const Chain&) = delete;
        Chain& operator=(const Chain&) = delete;

      private:
        Parser& p_;
        int links_ = 0;
    };

    // Any index past the end yields the final end token.
    const Token& peek(size_t ahead = 0) const {
        const size_t i = pos_ + ahead;
        return i < tokens_.size() ? tokens_[i] : tokens_.back();
    }
    Token next() {
        Token t = peek();
        // next never moves past the last token, so at the end it keeps returning the end token.
        if (pos_ < tokens_.size() - 1) ++pos_;
        return t;
    }
    bool isOp(const char* op, size_t ahead = 0) const {
        return peek(ahead).type == TokenType::operatorSymbol && peek(ahead).text == op;
    }
    bool isName(const char* name, size_t ahead = 0) const {
        return peek(ahead).type == TokenType::name && peek(ahead).text == name;
    }
    bool acceptOp(const char* op) {
        if (!isOp(op)) return false;
        next();
        return true;
    }
    bool acceptName(const char* name) {
        if (!isName(name)) return false;
        next();
        return true;
    }
    // Gives the wording for error messages; string literals are named only by their kind, not by
    // their contents.
    static std::string describe(const Token& t) {
        switch (t.type) {
        case TokenType::end:
            return "the end of the template";
        case TokenType::text:
            return "text";
        case TokenType::statementEnd:
            return "'%}'";
        case TokenType::expressionEnd:
            return "'}}'";
        case TokenType::string:
            return "a string";
        default:
            return "'" + t.text + "'";
        }
    }
    // The error names the line of the token that was found, not the line of the construct being
    // parsed.
    [[noreturn]] void unexpected(const std::string& wanted) const {
        throwSyntaxError(peek().line,
                         "expected " + wanted + " but found " + describe(peek()) + ".");
    }
    void expectOp(const char* op) {
        if (!acceptOp(op)) unexpected(std::string("'") + op + "'");
    }
    std::string expectName() {
        if (peek().type != TokenType::name) unexpected("a name");
        return next().text;
    }
    void expectStatementEnd() {
        if (peek().type != TokenType::statementEnd) unexpected("'%}'");
        next();
    }

    // Parses nodes until a statement whose keyword is in `stops`; returns that keyword (its
    // tag's "{%" and keyword consumed) or "" at the end of the template.
    std::string parseBody(Body& body, std::initializer_list<const char*> stops) {
        while (true) {
            const Token& t = peek();
            switch (t.type) {
            case TokenType::end:
                return "";
            case TokenType::text:
                // next() returns the same token as t, so its text becomes the node's text.
                body.push_back(std::make_unique<TextNode>(t.line, next().text));
                break;
            case TokenType::expressionStart: {
                const int line = next().line;
                auto expr = parseExpression();
                if (peek().type != TokenType::expressionEnd) unexpected("'}}'");
                next();
                body.push_back(std::make_unique<OutputNode>(line, std::move(expr)));
                break;
            }
            case TokenType::statementStart: {
                // Only a statement whose keyword is one of the stops ends the body; any other
                // statement is parsed as a nested node.
                if (peek(1).type == TokenType::name) {
                    for (const char* stop : stops) {
                        if (peek(1).text == stop) {
                            next();
                            next();
                            return stop;
                        }
                    }
                }
                next();
                body.push_back(parseStatement());
                break;
            }
            default:
                unexpected("text or a tag");
            }
        }
    }

    // An empty result from parseBody means the template ended before the closing keyword, and the
    // error names the line of the opening tag.
    void requireEnd(const std::string& found, const char* wanted, int openLine) {
        if (found.empty())
            throwSyntaxError(openLine,
                             std::string("this block is never closed with '") + wanted + "'.");
    }

    NodePtr parseStatement() {
        const Token keyword = peek();
        if (keyword.type != TokenType::name) unexpected("a statement keyword");
        next();
        const std::string& k = keyword.text;
        // The guard lives until the whole block, nested body included, is parsed, so each nested
        // statement adds one level.
        Depth depth(*this, keyword.line);
        if (k == "if") return parseIf(keyword.line);
        if (k == "for") return parseFor(keyword.line);
        if (k == "set") return parseSet(keyword.line);
        if (k == "break" || k == "continue") {
            // parseFor lowers loopDepth_ before parsing its else branch, so break or continue
            // there is rejected.
            if (loopDepth_ == 0)
                throwSyntaxError(keyword.line, "'" + k + "' is only allowed inside a loop.");
            expectStatementEnd();
            return std::make_unique<Node>(
                k == "break" ? Node::Kind::breakLoop : Node::Kind::continueLoop, keyword.line);
        }
        // A closing keyword arrives here only when no enclosing block has it as a stop, as with an
        // endfor inside an if.
        if (k.starts_with("end") || k == "elif" || k == "else")
            throwSyntaxError(keyword.line, "unexpected '" + k + "'.");
        throwSyntaxError(keyword.line, "unknown statement '" + k + "'.");
    }

    // Each pass pairs a condition with its body. For "{% if a %}x{% elif b %}y{% else %}z{% endif
    // %}" the branches are (a, x) and (b, y), and otherwise holds z.
    NodePtr parseIf(int line) {
        auto node = std::make_unique<IfNode>(line);
        ExprPtr condition = parseExpression();
        while (true) {
            expectStatementEnd();
            Body body;
            const std::string stop = parseBody(body, {"elif", "else", "endif"});
            requireEnd(stop, "endif", line);
            node->branches.emplace_back(std::move(condition), std::move(body));
            if (stop == "elif") {
                // After elif, the keyword is already consumed, so the condition is read here and
                // the loop then expects that tag's "%}".
                condition = parseExpression();
                continue;
            }
            if (stop == "else") {
                expectStatementEnd();
                // Only endif may follow else; a second else or an elif reaches parseStatement and
                // is reported as unexpected.
                requireEnd(parseBody(node->otherwise, {"endif"}), "endif", line);
            }
            // Consumes the "%}" of the endif tag.
            expectStatementEnd();
            return node;
        }
    }

    NodePtr parseFor(int line) {
        auto node = std::make_unique<ForNode>(line);
        node->targets.push_back(expectName());
        while (acceptOp(","))
            node->targets.push_back(expectName());
        if (!acceptName("in")) unexpected("'in'");
        node->iterable = parseOr(); // no conditional here: "if" starts the loop filter
        if (acceptName("if")) node->filter = parseOr();
        expectStatementEnd();
        // The count covers only the loop body, not the filter or the else branch.
        ++loopDepth_;
        std::string stop = parseBody(node->body, {"else", "endfor"});
        --loopDepth_;
        requireEnd(stop, "endfor", line);
        if (stop == "else") {
            expectStatementEnd();
            requireEnd(parseBody(node->otherwise, {"endfor"}), "endfor", line);
        }
        expectStatementEnd();
        return node;
    }

    // "set ns.x = v" takes a single attribute target, while "set a, b = v" takes several names.
    // With no "=", the tag opens a block whose rendered body is captured until endset.
    NodePtr parseSet(int line) {
        SetTarget target;
        target.names.push_back(expectName());
        if (acceptOp(".")) {
            target.attribute = expectName();
        } else {
            while (acceptOp(","))
                target.names.push_back(expectName());
        }
        if (acceptOp("=")) {
            ExprPtr value = parseExpression();
            expectStatementEnd();
            return std::make_unique<SetNode>(line, std::move(target), std::move(value));
        }
        if (peek().type != TokenType::statementEnd) unexpected("'=' or '%}'");
        next();
        auto node = std::make_unique<SetBlockNode>(line, std::move(target));
        requireEnd(parseBody(node->body, {"endset"}), "endset", line);
        expectStatementEnd();
        return node;
    }

    // A full expression; a top-level "a, b" becomes a list, as Jinja's tuples.
    ExprPtr parseExpression() {
        ExprPtr first = parseConditional();
        if (!isOp(",")) return first;
        auto list = std::make_unique<ListExpr>(first->line);
        list->items.push_back(std::move(first));
        while (acceptOp(",")) {
            if (peek().type == TokenType::statementEnd || peek().type == TokenType::expressionEnd)
                break;
            list->items.push_back(parseConditional());
        }
        return list;
    }

    ExprPtr parseConditional() {
        Depth depth(*this, peek().line);
        ExprPtr value = parseOr();
        Chain chain(*this);
        // The else branch recurses, so "a if c else b if d else e" nests to the right; without
        // else, otherwise stays unset.
        while (isName("if")) {
            const int line = next().line;
            chain.add(line);
            auto cond = std::make_unique<ConditionalExpr>(line, std::move(value), parseOr());
            if (acceptName("else")) cond->otherwise = parseConditional();
            value = std::move(cond);
        }
        return value;
    }

    // One level of left-associative binary operators: operand (op operand)*.
    using Level = ExprPtr (Parser::*)();
    // The ops are matched either as operator symbols or as names, which lets "or" and "and" share
    // this loop with the symbols. "1 - 2 - 3" builds ((1 - 2) - 3).
    ExprPtr parseLeftAssociative(Level operand, std::initializer_list<const char*> ops) {
        ExprPtr left = (this->*operand)();
        Chain chain(*this);
        while (true) {
            const char* op = nullptr;
            for (const char* candidate : ops)
                if (isOp(candidate) || isName(candidate)) op = candidate;
            if (!op) return left;
            const int line = next().line;
            chain.add(line);
            const std::string_view word(op);
            const Expr::Kind kind = word == "or"    ? Expr::Kind::logicalOr
                                    : word == "and" ? Expr::Kind::logicalAnd
                                                    : Expr::Kind::binary;
            left =
                std::make_unique<BinaryExpr>(kind, line, op, std::move(left), (this->*operand)());
        }
    }

    ExprPtr parseOr() { return parseLeftAssociative(&Parser::parseAnd, {"or"}); }
    ExprPtr parseAnd() { return parseLeftAssociative(&Parser::parseNot, {"and"}); }

    ExprPtr parseNot() {
        // Each extra "not" recurses with its own Depth guard, so "not not x" nests two nodes.
        if (isName("not")) {
            const int line = next().line;
            Depth depth(*this, line);
            return std::make_unique<UnaryExpr>(Expr::Kind::logicalNot, line, parseNot());
        }
        return parseCompare();
    }

    // Chained comparisons stay flat: "a < b <= c" becomes one CompareExpr with first a and rest
    // (<, b), (<=, c). A lone operand is returned unchanged.
    ExprPtr parseCompare() {
        ExprPtr first = parseAdditive();
        std::unique_ptr<CompareExpr> compare;
        Chain chain(*this);
        while (true) {
            std::string op;
            const Token& t = peek();
            if (t.type == TokenType::operatorSymbol &&
                (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" ||
                 t.text == ">" || t.text == ">=")) {
                op = next().text;
            } else if (isName("in")) {
                next();
                op = "in";
            } else if (isName("not") && isName("in", 1)) {
                next();
                next();
                op = "notin";
            } else {
                break;
            }
            chain.add(peek().line);
            if (!compare) compare = std::make_unique<CompareExpr>(first->line, std::move(first));
            compare->rest.emplace_back(op, parseAdditive());
        }
        if (compare) return compare;
        return first;
    }

    ExprPtr parseAdditive() { return parseLeftAssociative(&Parser::parseConcat, {"+", "-"}); }
    ExprPtr parseConcat() { return parseLeftAssociative(&Parser::parseMultiplicative, {"~"}); }
    ExprPtr parseMultiplicative() {
        return parseLeftAssociative(&Parser::parsePower, {"*", "/", "//", "%"});
    }
    // "**" uses the same left-associative loop as the other levels, so "2 ** 3 ** 2" groups as ((2
    // ** 3) ** 2).
    ExprPtr parsePower() { return parseLeftAssociative(&Parser::parseUnaryWithFilters, {"**"}); }
    ExprPtr parseUnaryWithFilters() { return parseUnary(true); }

    // The operand of a sign is parsed without filters, and the outer call then applies them to the
    // signed node, so "-x|abs" filters -x. Postfixes bind inside the sign, so "-a.b" negates a.b.
    // A unary "+" leaves its operand unchanged.
    ExprPtr parseUnary(bool withFilters) {
        ExprPtr node;
        if (isOp("-") || isOp("+")) {
            const Token op = next();
            Depth depth(*this, op.line);
            node = parseUnary(false);
            if (op.text == "-")
                node = std::make_unique<UnaryExpr>(Expr::Kind::negate, op.line, std::move(node));
        } else {
            node = parsePrimary();
        }
        node = parsePostfix(std::move(node));
        if (withFilters) node = parseFiltersAndTests(std::move(node));
        return node;
    }

    ExprPtr parsePrimary() {
        const Token t = next();
        switch (t.type) {
        case TokenType::string: {
            std::string text = t.text;
            // Adjacent literals join, so 'a' "b" becomes "ab".
            while (peek().type == TokenType::string)
                text += next().text; // adjacent literals join
            return std::make_unique<LiteralExpr>(t.line, Value::string(std::move(text)));
        }
        case TokenType::integer:
            return std::make_unique<LiteralExpr>(t.line, Value::integer(t.integer));
        case TokenType::floating:
            return std::make_unique<LiteralExpr>(t.line, Value::number(t.number));
        case TokenType::name:
            if (t.text == "true" || t.text == "True")
                return std::make_unique<LiteralExpr>(t.line, Value::boolean(true));
            if (t.text == "false" || t.text == "False")
                return std::make_unique<LiteralExpr>(t.line, Value::boolean(false));
            if (t.text == "none" || t.text == "None")
                return std::make_unique<LiteralExpr>(t.line, Value::none());
            return std::make_unique<NameExpr>(t.line, t.text);
        case TokenType::operatorSymbol:
            if (t.text == "(") {
                // "()" gives an empty list, "(a)" is just a, and "(a, b)" becomes a list through
                // parseExpression.
                if (acceptOp(")")) return std::make_unique<ListExpr>(t.line); // empty tuple
                ExprPtr inner = parseExpression();
                expectOp(")");
                return inner;
            }
            if (t.text == "[") {
                auto list = std::make_unique<ListExpr>(t.line);
                // The loop ends at "]" or after an item with no comma, so "[1, 2,]" is accepted.
                while (!isOp("]")) {
                    list->items.push_back(parseConditional());
                    if (!acceptOp(",")) break;
                }
                expectOp("]");
                return list;
            }
            if (t.text == "{") {
                auto dict = std::make_unique<DictExpr>(t.line);
                while (!isOp("}")) {
                    ExprPtr key = parseConditional();
                    expectOp(":");
                    dict->entries.emplace_back(std::move(key), parseConditional());
                    if (!acceptOp(",")) break;
                }
                expectOp("}");
                return dict;
            }
            break;
        default:
            break;
        }
        --pos_;
        unexpected("an expression");
    }

    ExprPtr parsePostfix(ExprPtr node) {
        Chain chain(*this);
        while (true) {
            if (isOp(".") || isOp("[") || isOp("(")) chain.add(peek().line);
            if (isOp(".")) {
                const int line = next().line;
                // "items.0" becomes a subscript with the integer 0, not an attribute lookup.
                if (peek().type == TokenType::integer) { // items.0, as Jinja allows
                    node = std::make_unique<SubscriptExpr>(
                        line, std::move(node),
                        std::make_unique<LiteralExpr>(line, Value::integer(next().integer)));
                } else {
                    node = std::make_unique<AttributeExpr>(line, std::move(node), expectName());
                }
            } else if (isOp("[")) {
                const int line = next().line;
                node = parseSubscript(line, std::move(node));
            } else if (isOp("(")) {
                const int line = next().line;
                auto call = std::make_unique<CallExpr>(line, std::move(node));
                parseArguments(call->args);
                node = std::move(call);
            } else {
                return node;
            }
        }
    }

    // "x[i]" returns a plain subscript; any colon makes a slice with optional parts. For "x[1:]",
    // start is 1, stop and step stay empty; for "x[::2]", only step is set.
    ExprPtr parseSubscript(int line, ExprPtr object) {
        Depth depth(*this, line);
        ExprPtr start;
        if (!isOp(":")) {
            start = parseConditional();
            if (acceptOp("]"))
                return std::make_unique<SubscriptExpr>(line, std::move(object), std::move(start));
        }
        auto slice = std::make_unique<SliceExpr>(line, std::move(object));
        slice->start = std::move(start);
        expectOp(":");
        if (!isOp(":") && !isOp("]")) slice->stop = parseConditional();
        if (acceptOp(":") && !isOp("]")) slice->step = parseConditional();
        expectOp("]");
        return slice;
    }

    // After "(": positional and name=value arguments up to ")".
    void parseArguments(Arguments& args) {
        Depth depth(*this, peek().line);
        while (!isOp(")")) {
            // A name followed by "=" is a named argument, and a trailing comma before ")" is
            // accepted.
            if (peek().type == TokenType::name && isOp("=", 1)) {
                std::string name = next().text;
                next();
                args.named.emplace_back(std::move(name), parseConditional());
            } else {
                if (!args.named.empty())
                    throwSyntaxError(peek().line, "a positional argument follows a named one.");
                args.positional.push_back(parseConditional());
            }
            if (!acceptOp(",")) break;
        }
        expectOp(")");
    }

    // Filters ("x|f" or "x|f(a)") and tests ("x is not f") chain left to right, each wrapping the
    // node built so far.
    ExprPtr parseFiltersAndTests(ExprPtr node) {
        Chain chain(*this);
        while (true) {
            if (isOp("|") || isName("is")) chain.add(peek().line);
            if (isOp("|")) {
                const int line = next().line;
                auto filter = std::make_unique<FilterExpr>(line, std::move(node), expectName());
                if (acceptOp("(")) parseArguments(filter->args);
                node = std::move(filter);
            } else if (isName("is")) {
                const int line = next().line;
                const bool negated = acceptName("not");
                std::string name = peek().type == TokenType::name ? next().text : std::string();
                if (name.empty()) { // "is none", "is true" and friends lex as names; only == needs
                                    // this
                    if (!isOp("==")) unexpected("a test name");
                    next();
                    name = "eq";
                }
                auto test =
                    std::make_unique<TestExpr>(line, std::move(node), std::move(name), negated);
                if (acceptOp("(")) {
                    parseArguments(test->args);
                } else if (startsTestArgument()) {
                    Depth depth(*this, line);
                    test->args.positional.push_back(parseUnary(false));
                }
                node = std::move(test);
            } else {
                return node;
            }
        }
    }

    // Whether the token after a test name begins its single unparenthesised argument
    // ("x is divisibleby 3", "x is equalto y"), rather than the rest of the expression.
    bool startsTestArgument() const {
        const Token& t = peek();
        if (t.type == TokenType::string || t.type == TokenType::integer ||
            t.type == TokenType::floating)
            return true;
        if (t.type == TokenType::operatorSymbol) return t.text == "[" || t.text == "{";
        if (t.type != TokenType::name) return false;
        // These keywords continue the surrounding expression; any other name counts as the test's
        // argument.
        for (const char* keyword : {"and", "or", "not", "in", "is", "if", "else"})
            if (t.text == keyword) return false;
        return true;
    }

    // pos_ indexes the next token; depth_ is shared by Depth and Chain; loopDepth_ counts the for
    // bodies being parsed.
    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;
    int loopDepth_ = 0;
};

} // namespace

// Lexing finishes before parsing starts, so a lexical error is reported even when the template
// also has a parse error.
Template parse(const std::string& source) {
    return Parser(tokenize(source)).run();
}

} // namespace haldimere::runtime::jinja
