// The template interpreter: walks statements, evaluates expressions, keeps Jinja's scoping
// (a for loop's assignments stay inside it; namespaces carry values out), and spends a budget
// so that no template can loop or grow without end.
#include "ModelRuntime/template/Interpreter.h"

#include <cmath>
#include <unordered_map>

#include "ModelRuntime/template/Builtins.h"
#include "ModelRuntime/template/ChatTemplate.h"
#include "ModelRuntime/template/TextSearch.h"

namespace haldimere::runtime::jinja {

namespace {

// How a statement ended: break and continue travel up through nested bodies, such as an if inside
// a loop, until execFor consumes them.
enum class Flow { normal, breakLoop, continueLoop };

// The compiler intrinsics return true on overflow; these helpers invert that, so true means out
// holds the exact result.
bool checkedAdd(int64_t a, int64_t b, int64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}
bool checkedSub(int64_t a, int64_t b, int64_t& out) {
    return !__builtin_sub_overflow(a, b, &out);
}
bool checkedMul(int64_t a, int64_t b, int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

[[noreturn]] void overflow() {
    throw RenderError("An integer result is too large.");
}

// Rounds toward negative infinity as Python does. For example, floorDiv(-7, 2): C++ gives -3, the
// remainder -1 is nonzero and the signs differ, so the result is -4.
int64_t floorDiv(int64_t a, int64_t b) {
    if (b == 0) throw RenderError("Division by zero.");
    // INT64_MIN / -1 would be 2^63, which does not fit in int64_t.
    if (a == INT64_MIN && b == -1) overflow();
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t floorMod(int64_t a, int64_t b) {
    if (b == 0) throw RenderError("Division by zero.");
    // Any number modulo -1 is 0, and returning early avoids INT64_MIN % -1, which is undefined in
    // C++.
    if (b == -1) return 0;
    int64_t r = a % b;
    // The remainder takes the sign of the divisor. For example, floorMod(-7, 3): C++ gives -1,
    // whose sign differs from 3, so the result is -1 + 3 = 2.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// Python's slice rules: clamps start and stop, negative indexes count from the end.
std::vector<size_t> sliceIndexes(int64_t length, const Value& startV, const Value& stopV,
                                 const Value& stepV) {
    // A missing or none bound means the default for its position; any other non-integer is an
    // error.
    const auto asIndex = [](const Value& v) -> std::optional<int64_t> {
        if (v.isUndefined() || v.isNone()) return std::nullopt;
        if (v.kind() != Value::Kind::integer) throw RenderError("Slice indexes must be integers.");
        return v.asInt();
    };
    const int64_t step = asIndex(stepV).value_or(1);
    if (step == 0) throw RenderError("A slice step cannot be zero.");
    // With length 5 and step 1, a start of -2 becomes 3, and -10 becomes max(-5, 0) = 0. With a
    // negative step, the bounds are -1 and length - 1, so that stop -1 can mean "before index 0".
    const auto clamp = [&](std::optional<int64_t> v, int64_t fallback) {
        if (!v) return fallback;
        int64_t i = *v;
        if (i < 0)
            i = std::max<int64_t>(i + length, step < 0 ? -1 : 0);
        else
            i = std::min(i, step < 0 ? length - 1 : length);
        return i;
    };
    // For [::-1] on length 5, start = 4 and stop = -1, which yields 4, 3, 2, 1, 0.
    const int64_t start = clamp(asIndex(startV), step < 0 ? length - 1 : 0);
    const int64_t stop = clamp(asIndex(stopV), step < 0 ? -1 : length);
    std::vector<size_t> out;
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        out.push_back(static_cast<size_t>(i));
        // Stops before i += step could wrap around int64_t, for example with a huge step near
        // INT64_MAX.
        if (step > 0 ? i > INT64_MAX - step : i < INT64_MIN - step) break;
    }
    return out;
}

// One Interpreter serves one render call. It owns the output target, the current line, the
// variables, the loop scopes and the namespaces created during that render.
class Interpreter {
  public:
    Interpreter(const Object& context, RenderOptions options)
        : context_(context), budget_(options.budget), now_(options.now) {}

    ~Interpreter() {
        // Namespaces may hold one another (or themselves); emptying them breaks such cycles.
        for (const auto& ns : namespaces_)
            ns->clear();
    }

    // output_ points at a local string that setBlock may swap out temporarily. line_ holds the
    // last node or expression reached, so the TemplateError names the line where the RenderError
    // arose.
    std::string run(const Template& tmpl) {
        std::string out;
        output_ = &out;
        try {
            execBody(tmpl.body);
        } catch (const RenderError& e) {
            throw TemplateError("Chat template error on line " + std::to_string(line_) + ": " +
                                e.what());
        }
        return out;
    }

  private:
    // ---- statements ----

    Flow execBody(const Body& body) {
        for (const auto& node : body) {
            const Flow flow = exec(*node);
            // A break or continue stops the rest of this body and is handed to the enclosing
            // statement.
            if (flow != Flow::normal) return flow;
        }
        return Flow::normal;
    }

    Flow exec(const Node& node) {
        // Every statement records its line before running, so errors raised inside it are reported
        // there.
        line_ = node.line;
        switch (node.kind) {
        case Node::Kind::text:
            write(static_cast<const TextNode&>(node).text);
            return Flow::normal;
        case Node::Kind::output: {
            const Value v = eval(*static_cast<const OutputNode&>(node).expr);
            write(v.str(budget_));
            return Flow::normal;
        }
        case Node::Kind::ifBlock: {
            const auto& n = static_cast<const IfNode&>(node);
            // The first branch whose condition is truthy runs and the others are not evaluated; if
            // none matches, otherwise runs, which may be an empty body.
            for (const auto& [condition, body] : n.branches)
                if (eval(*condition).truthy()) return execBody(body);
            return execBody(n.otherwise);
        }
        case Node::Kind::forLoop:
            return execFor(static_cast<const ForNode&>(node));
        case Node::Kind::set: {
            const auto& n = static_cast<const SetNode&>(node);
            assign(n.target, eval(*n.value));
            return Flow::normal;
        }
        case Node::Kind::setBlock: {
            const auto& n = static_cast<const SetBlockNode&>(node);
            std::string captured;
            std::string* outer = output_;
            // The body's output goes into captured rather than the page. The outer target is
            // restored afterwards, and line_ is reset because the body moved it to its own last
            // line.
            output_ = &captured;
            execBody(n.body);
            output_ = outer;
            line_ = n.line;
            assign(n.target, Value::string(std::move(captured)));
            return Flow::normal;
        }
        case Node::Kind::breakLoop:
            return Flow::breakLoop;
        case Node::Kind::continueLoop:
            return Flow::continueLoop;
        }
        return Flow::normal;
    }

    void write(const std::string& text) {
        // The budget is charged before appending, so an oversized write fails before the output
        // grows.
        budget_.spendBytes(text.size());
        output_->append(text);
    }

    void assign(const SetTarget& target, const Value& value) {
        // The namespace form `ns.attr = value` writes into the namespace's shared attributes
        // rather than into a scope, which is how a value set inside a loop survives after the loop
        // ends.
        if (!target.attribute.empty()) {
            const Value ns = lookup(target.names[0]);
            if (ns.kind() != Value::Kind::namespaceObject)
                throw RenderError("Cannot set '" + target.attribute + "' on '" + target.names[0] +
                                  "', which is not a namespace.");
            ns.namespaceAttributes().set(target.attribute, value);
            return;
        }
        // A single name is a plain assignment; several names unpack the value, as in {% set a, b =
        // pair %}.
        if (target.names.size() == 1) {
            setVariable(target.names[0], value);
            return;
        }
        bind(target.names, value);
    }

    void bind(const std::vector<std::string>& names, const Value& value) {
        if (names.size() == 1) {
            setVariable(names[0], value);
            return;
        }
        // The value is turned into its items, and their count must equal the number of names; for
        // example, unpacking [1, 2, 3] into a, b throws.
        const Array items = value.items(budget_);
        if (items.size() != names.size())
            throw RenderError("Cannot unpack " + std::to_string(items.size()) + " values into " +
                              std::to_string(names.size()) + " names.");
        for (size_t i = 0; i < names.size(); ++i)
            setVariable(names[i], items[i]);
    }

    void setVariable(const std::string& name, Value value) {
        // Outside any loop, variables go to topLevel_. Inside a loop they go to the innermost loop
        // scope, which is dropped when that loop ends.
        if (scopes_.empty())
            topLevel_[name] = std::move(value);
        else
            scopes_.back()[name] = std::move(value);
    }

    Flow execFor(const ForNode& node) {
        // The iterable is evaluated before the loop's scope is pushed, so its names resolve in the
        // enclosing scope.
        const Array all = eval(*node.iterable).items(budget_);
        scopes_.emplace_back();
        // The guard pops the loop scope on every exit, including a RenderError thrown from the
        // body.
        struct PopScope {
            std::vector<std::unordered_map<std::string, Value>>& scopes;
            ~PopScope() { scopes.pop_back(); }
        } popScope{scopes_};

        Array items;
        // The filter sees each item with its targets bound in the loop scope, and each test costs
        // one step. The loop variables are then computed over the kept items only, so loop.length
        // counts those.
        if (node.filter) {
            for (const auto& item : all) {
                budget_.spendSteps(1);
                bind(node.targets, item);
                if (eval(*node.filter).truthy()) items.push_back(item);
            }
        } else {
            items = all;
        }
        const auto length = static_cast<int64_t>(items.size());
        for (int64_t i = 0; i < length; ++i) {
            budget_.spendSteps(1);
            // The body moved line_ to its own lines; each new pass reports from the for statement
            // again.
            line_ = node.line;
            bind(node.targets, items[static_cast<size_t>(i)]);
            Object loop;
            loop.set("index", Value::integer(i + 1));
            loop.set("index0", Value::integer(i));
            loop.set("revindex", Value::integer(length - i));
            loop.set("revindex0", Value::integer(length - i - 1));
            loop.set("first", Value::boolean(i == 0));
            loop.set("last", Value::boolean(i == length - 1));
            loop.set("length", Value::integer(length));
            // Nesting is not tracked: every loop reports depth 1 and depth0 0.
            loop.set("depth", Value::integer(1));
            loop.set("depth0", Value::integer(0));
            // previitem exists only from the second pass on, and nextitem only before the last
            // pass; elsewhere they are absent from loop.
            if (i > 0) loop.set("previtem", items[static_cast<size_t>(i - 1)]);
            if (i + 1 < length) loop.set("nextitem", items[static_cast<size_t>(i + 1)]);
            scopes_.back()["loop"] = Value::object(std::move(loop));
            // A break ends the loop. A continue ends only the current pass, because execBody has
            // already stopped the rest of the body.
            if (execBody(node.body) == Flow::breakLoop) break;
        }
        // The otherwise body runs only when no item was kept, whether the iterable was empty or
        // the filter rejected everything.
        if (items.empty()) execBody(node.otherwise);
        // Returning normal keeps a break from leaking out past the loop that consumed it.
        return Flow::normal;
    }

    // ---- expressions ----

    Value lookup(const std::string& name) const {
        // Lookup goes from the innermost loop scope outward, then to top-level assignments, then
        // the caller's context, and then the built-in functions.
        for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
            const auto it = scope->find(name);
            if (it != scope->end()) return it->second;
        }
        if (const auto it = topLevel_.find(name); it != topLevel_.end()) return it->second;
        if (const Value* v = context_.find(name)) return *v;
        // Because the context is searched first, a context key named like a built-in hides that
        // built-in.
        if (name == "raise_exception") return Value::function(Builtin::raiseException);
        if (name == "strftime_now") return Value::function(Builtin::strftimeNow);
        if (name == "namespace") return Value::function(Builtin::namespaceObject);
        if (name == "range") return Value::function(Builtin::range);
        // An unknown name is not an error; it yields a default Value.
        return Value();
    }

    Value eval(const Expr& expr) {
        // Each expression records its line; operators reset it after evaluating their operands so
        // that their own errors point at them.
        line_ = expr.line;
        switch (expr.kind) {
        case Expr::Kind::literal:
            return static_cast<const LiteralExpr&>(expr).value;
        case Expr::Kind::name:
            return lookup(static_cast<const NameExpr&>(expr).name);
        case Expr::Kind::list: {
            const auto& e = static_cast<const ListExpr&>(expr);
            Array items;
            for (const auto& item : e.items)
                items.push_back(eval(*item));
            // Lists and dictionaries are charged approximately, as sizeof(Value) per element,
            // after they are built.
            budget_.spendBytes(items.size() * sizeof(Value));
            return Value::array(std::move(items));
        }
        case Expr::Kind::dict: {
            const auto& e = static_cast<const DictExpr&>(expr);
            Object object;
            for (const auto& [keyExpr, valueExpr] : e.entries) {
                const Value key = eval(*keyExpr);
                // Only string keys are accepted; {1: "a"} throws.
                if (!key.isString()) throw RenderError("Dictionary keys must be strings.");
                object.set(key.asString(), eval(*valueExpr));
            }
            budget_.spendBytes(e.entries.size() * sizeof(Value));
            return Value::object(std::move(object));
        }
        case Expr::Kind::attribute: {
            const auto& e = static_cast<const AttributeExpr&>(expr);
            return attribute(eval(*e.object), e.name);
        }
        case Expr::Kind::subscript: {
            const auto& e = static_cast<const SubscriptExpr&>(expr);
            const Value object = eval(*e.object);
            return subscript(object, eval(*e.index));
        }
        case Expr::Kind::slice:
            return evalSlice(static_cast<const SliceExpr&>(expr));
        case Expr::Kind::call:
            return evalCall(static_cast<const CallExpr&>(expr));
        case Expr::Kind::filter: {
            const auto& e = static_cast<const FilterExpr&>(expr);
            const Value operand = eval(*e.operand);
            const CallArgs args = evalArgs(e.args);
            // The operand and arguments may have moved line_ elsewhere, so it is restored to the
            // filter's line before the filter runs.
            line_ = e.line;
            return applyFilter(e.name, operand, args, budget_);
        }
        case Expr::Kind::test: {
            const auto& e = static_cast<const TestExpr&>(expr);
            const Value operand = eval(*e.operand);
            const CallArgs args = evalArgs(e.args);
            line_ = e.line;
            // Comparing with negated flips the outcome for "is not" tests.
            return Value::boolean(applyTest(e.name, operand, args, budget_) != e.negated);
        }
        case Expr::Kind::logicalNot:
            return Value::boolean(!eval(*static_cast<const UnaryExpr&>(expr).operand).truthy());
        case Expr::Kind::negate: {
            const Value v = eval(*static_cast<const UnaryExpr&>(expr).operand);
            if (v.kind() == Value::Kind::integer) {
                // -INT64_MIN is 2^63, which does not fit in int64_t.
                if (v.asInt() == INT64_MIN) overflow();
                return Value::integer(-v.asInt());
            }
            if (v.kind() == Value::Kind::floating) return Value::number(-v.asDouble());
            throw RenderError(std::string("Cannot negate ") + v.typeName() + ".");
        }
        case Expr::Kind::logicalAnd: {
            const auto& e = static_cast<const BinaryExpr&>(expr);
            Value left = eval(*e.left);
            // `and` and `or` return one of their operands, not a boolean, and skip the right side
            // when the left decides; `x or "none"` gives x itself whenever x is truthy.
            return left.truthy() ? eval(*e.right) : left;
        }
        case Expr::Kind::logicalOr: {
            const auto& e = static_cast<const BinaryExpr&>(expr);
            Value left = eval(*e.left);
            return left.truthy() ? left : eval(*e.right);
        }
        case Expr::Kind::binary: {
            const auto& e = static_cast<const BinaryExpr&>(expr);
            const Value left = eval(*e.left);
            const Value right = eval(*e.right);
            line_ = e.line;
            return binary(e.op, left, right);
        }
        case Expr::Kind::compare: {
            const auto& e = static_cast<const CompareExpr&>(expr);
            Value left = eval(*e.first);
            // In a chained comparison such as a < b < c, each right operand becomes the next left
            // operand. The chain stops at the first false comparison, and later operands are not
            // evaluated.
            for (const auto& [op, rightExpr] : e.rest) {
                Value right = eval(*rightExpr);
                line_ = e.line;
                if (!compare(op, left, right)) return Value::boolean(false);
                left = std::move(right);
            }
            return Value::boolean(true);
        }
        case Expr::Kind::conditional: {
            const auto& e = static_cast<const ConditionalExpr&>(expr);
            if (eval(*e.condition).truthy()) return eval(*e.then);
            // A conditional without an else part yields a default Value when the condition is
            // false.
            return e.otherwise ? eval(*e.otherwise) : Value();
        }
        }
        return Value();
    }

    CallArgs evalArgs(const Arguments& args) {
        CallArgs out;
        for (const auto& a : args.positional)
            out.positional.push_back(eval(*a));
        for (const auto& [name, a] : args.named)
            out.named.emplace_back(name, eval(*a));
        return out;
    }

    // Only mappings have attributes here, and a missing key gives a default Value. Method calls
    // such as s.strip() never come through this function; evalCall routes them.
    Value attribute(const Value& object, const std::string& name) {
        if (object.isMapping()) {
            const Value* v = object.asObject().find(name);
            return v ? *v : Value();
        }
        return Value();
    }

    Value subscript(const Value& object, const Value& index) {
        if (object.isMapping()) {
            // A mapping is indexed only by string keys; any other index yields a default Value.
            if (!index.isString()) return Value();
            const Value* v = object.asObject().find(index.asString());
            return v ? *v : Value();
        }
        if (index.kind() != Value::Kind::integer) return Value();
        if (object.kind() == Value::Kind::array) {
            const Array& items = object.asArray();
            int64_t i = index.asInt();
            // Negative indexes count from the end: items[-1] is the last element, and anything
            // still out of range yields a default Value.
            if (i < 0) i += static_cast<int64_t>(items.size());
            if (i < 0 || i >= static_cast<int64_t>(items.size())) return Value();
            return items[static_cast<size_t>(i)];
        }
        if (object.isString()) {
            // Strings are indexed by code point, not by byte, so a multibyte character is returned
            // whole.
            const auto chars = splitCodePoints(object.asString());
            int64_t i = index.asInt();
            if (i < 0) i += static_cast<int64_t>(chars.size());
            if (i < 0 || i >= static_cast<int64_t>(chars.size())) return Value();
            return Value::string(chars[static_cast<size_t>(i)]);
        }
        return Value();
    }

    Value evalSlice(const SliceExpr& e) {
        const Value object = eval(*e.object);
        const Value start = e.start ? eval(*e.start) : Value();
        const Value stop = e.stop ? eval(*e.stop) : Value();
        const Value step = e.step ? eval(*e.step) : Value();
        line_ = e.line;
        if (object.kind() == Value::Kind::array) {
            const Array& items = object.asArray();
            Array out;
            for (size_t i : sliceIndexes(static_cast<int64_t>(items.size()), start, stop, step))
                out.push_back(items[i]);
            budget_.spendBytes(out.size() * sizeof(Value));
            return Value::array(std::move(out));
        }
        if (object.isString()) {
            const auto chars = splitCodePoints(object.asString());
            std::string out;
            // String slices also work on code points; the slice is charged by its UTF-8 byte
            // length.
            for (size_t i : sliceIndexes(static_cast<int64_t>(chars.size()), start, stop, step))
                out += chars[i];
            budget_.spendBytes(out.size());
            return Value::string(std::move(out));
        }
        // Slicing an undefined value quietly gives a default Value, while other non-sequences
        // throw.
        if (object.isUndefined()) return Value();
        throw RenderError(std::string("Cannot slice ") + object.typeName() + ".");
    }

    Value evalCall(const CallExpr& e) {
        // A call whose callee is an attribute is a method call: the object and the name go to
        // callMethod, and the attribute itself is never evaluated as a value.
        if (e.callee->kind == Expr::Kind::attribute) {
            const auto& callee = static_cast<const AttributeExpr&>(*e.callee);
            const Value object = eval(*callee.object);
            const CallArgs args = evalArgs(e.args);
            line_ = e.line;
            return callMethod(object, callee.name, args, budget_);
        }
        const Value callee = eval(*e.callee);
        const CallArgs args = evalArgs(e.args);
        line_ = e.line;
        // Only built-in function values can be called; the error names the callee when it was a
        // plain name.
        if (callee.kind() != Value::Kind::function) {
            const std::string name = e.callee->kind == Expr::Kind::name
                                         ? static_cast<const NameExpr&>(*e.callee).name
                                         : "this value";
            throw RenderError("'" + name + "' is not a function.");
        }
        return callBuiltin(callee.asFunction(), args);
    }

    Value callBuiltin(Builtin builtin, const CallArgs& args) {
        switch (builtin) {
        case Builtin::raiseException:
            // The message argument, whether given by position or by name, becomes the text of the
            // RenderError, which run reports with the current line.
            throw RenderError(args.get(0, "message").str(budget_));
        case Builtin::strftimeNow: {
            const Value format = args.get(0, "format");
            if (!format.isString()) throw RenderError("strftime_now needs a format string.");
            // A fixed time in the options gives reproducible output; otherwise the current time is
            // used, converted to local time.
            const std::time_t now = now_ ? *now_ : std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            // The buffer allows 64 bytes plus 8 per format byte. strftime returns the byte count
            // it wrote, without the terminating null, and resize keeps exactly that.
            std::string buffer(64 + format.asString().size() * 8, '\0');
            const size_t n =
                std::strftime(buffer.data(), buffer.size(), format.asString().c_str(), &local);
            buffer.resize(n);
            budget_.spendBytes(n);
            return Value::string(std::move(buffer));
        }
        case Builtin::namespaceObject: {
            auto attributes = std::make_shared<Object>();
            // Positional arguments must be mappings and are copied in first, then the named values
            // are set.
            for (const auto& initial : args.positional) {
                if (initial.kind() != Value::Kind::object)
                    throw RenderError("namespace() takes a mapping or named values.");
                for (const auto& [key, value] : initial.asObject().entries())
                    attributes->set(key, value);
            }
            for (const auto& [key, value] : args.named)
                attributes->set(key, value);
            budget_.spendBytes(sizeof(Object) + attributes->entries().size() * sizeof(Value));
            // Every namespace is recorded so that the destructor can empty it.
            namespaces_.push_back(attributes);
            return Value::namespaceObject(std::move(attributes));
        }
        case Builtin::range: {
            int64_t start = 0, stop = 0, step = 1;
            std::vector<int64_t> numbers;
            for (const auto& v : args.positional) {
                if (v.kind() != Value::Kind::integer) throw RenderError("range() takes integers.");
                numbers.push_back(v.asInt());
            }
            // As in Python: range(5) gives 0 to 4, and range(2, 8, 3) gives 2 and 5. Zero or more
            // than three arguments throw.
            if (numbers.size() == 1)
                stop = numbers[0];
            else if (numbers.size() == 2 || numbers.size() == 3) {
                start = numbers[0];
                stop = numbers[1];
            } else
                throw RenderError("range() takes one to three integers.");
            if (numbers.size() == 3) step = numbers[2];
            if (step == 0) throw RenderError("range() step cannot be zero.");
            Array items;
            // Each produced number costs a step. When i + step would overflow, the loop ends; for
            // example, range(INT64_MAX - 1, INT64_MAX, 5) yields a single value.
            for (int64_t i = start; step > 0 ? i < stop : i > stop;) {
                budget_.spendSteps(1);
                items.push_back(Value::integer(i));
                if (!checkedAdd(i, step, i)) break;
            }
            budget_.spendBytes(items.size() * sizeof(Value));
            return Value::array(std::move(items));
        }
        }
        return Value();
    }

    Value binary(const std::string& op, const Value& a, const Value& b) {
        // `~` joins any two values as text; values that are not strings are converted with str,
        // while strings are read in place.
        if (op == "~") {
            // Strings are joined without an extra copy, and the budget is spent before the join.
            const std::string left = a.isString() ? std::string() : a.str(budget_);
            const std::string right = b.isString() ? std::string() : b.str(budget_);
            const std::string& l = a.isString() ? a.asString() : left;
            const std::string& r = b.isString() ? b.asString() : right;
            budget_.spendBytes(l.size() + r.size());
            std::string joined;
            joined.reserve(l.size() + r.size());
            joined.append(l).append(r);
            return Value::string(std::move(joined));
        }
        const bool ints = a.kind() == Value::Kind::integer && b.kind() == Value::Kind::integer;
        if (op == "+") {
            // `+` joins two strings or two lists; a mixed pair such as a string and a number falls
            // through to the numeric check and throws.
            if (a.isString() && b.isString()) {
                budget_.spendBytes(a.asString().size() + b.asString().size());
                std::string joined;
                joined.reserve(a.asString().size() + b.asString().size());
                joined.append(a.asString()).append(b.asString());
                return Value::string(std::move(joined));
            }
            if (a.kind() == Value::Kind::array && b.kind() == Value::Kind::array) {
                Array items = a.asArray();
                items.insert(items.end(), b.asArray().begin(), b.asArray().end());
                budget_.spendBytes(items.size() * sizeof(Value));
                return Value::array(std::move(items));
            }
        }
        // The operands are swapped when the integer comes first, so 3 * "ab" and "ab" * 3 both
        // become repeat("ab", 3), giving "ababab".
        if (op == "*" && (a.isString() || a.kind() == Value::Kind::array || b.isString() ||
                          b.kind() == Value::Kind::array))
            return repeat(a.kind() == Value::Kind::integer ? b : a,
                          a.kind() == Value::Kind::integer ? a : b);
        // Every remaining operator needs two numbers. Two integers use checked integer arithmetic,
        // and any mix with a float is computed in double.
        if (!a.isNumber() || !b.isNumber())
            throw RenderError(std::string("Cannot apply '") + op + "' to " + a.typeName() +
                              " and " + b.typeName() + ".");
        int64_t r = 0;
        if (op == "+") {
            if (!ints) return Value::number(a.asDouble() + b.asDouble());
            if (!checkedAdd(a.asInt(), b.asInt(), r)) overflow();
            return Value::integer(r);
        }
        if (op == "-") {
            if (!ints) return Value::number(a.asDouble() - b.asDouble());
            if (!checkedSub(a.asInt(), b.asInt(), r)) overflow();
            return Value::integer(r);
        }
        if (op == "*") {
            if (!ints) return Value::number(a.asDouble() * b.asDouble());
            if (!checkedMul(a.asInt(), b.asInt(), r)) overflow();
            return Value::integer(r);
        }
        // `/` always produces a floating result from doubles, even for 6 / 3.
        if (op == "/") {
            if (b.asDouble() == 0.0) throw RenderError("Division by zero.");
            return Value::number(a.asDouble() / b.asDouble());
        }
        if (op == "//") {
            if (ints) return Value::integer(floorDiv(a.asInt(), b.asInt()));
            if (b.asDouble() == 0.0) throw RenderError("Division by zero.");
            return Value::number(std::floor(a.asDouble() / b.asDouble()));
        }
        if (op == "%") {
            if (ints) return Value::integer(floorMod(a.asInt(), b.asInt()));
            if (b.asDouble() == 0.0) throw RenderError("Division by zero.");
            // fmod keeps the dividend's sign, so the result is moved to the divisor's sign: -7.5 %
            // 2 gives fmod -1.5, then -1.5 + 2 = 0.5.
            const double m = std::fmod(a.asDouble(), b.asDouble());
            return Value::number(m != 0.0 && ((m < 0) != (b.asDouble() < 0)) ? m + b.asDouble()
                                                                             : m);
        }
        if (op == "**") {
            // Exponentiation by squaring with overflow checks. For 3 ** 5: e=5 sets result 3 and
            // base 9; e=2 sets base 81; e=1 sets result 243. Negative or floating exponents use
            // pow.
            if (ints && b.asInt() >= 0) {
                int64_t result = 1, base = a.asInt();
                for (int64_t e = b.asInt(); e > 0; e >>= 1) {
                    if ((e & 1) && !checkedMul(result, base, result)) overflow();
                    // The final squaring is skipped because its result is never used and could
                    // overflow needlessly.
                    if (e > 1 && !checkedMul(base, base, base)) overflow();
                }
                return Value::integer(result);
            }
            return Value::number(std::pow(a.asDouble(), b.asDouble()));
        }
        throw RenderError("Unknown operator '" + op + "'.");
    }

    Value repeat(const Value& sequence, const Value& times) {
        if (times.kind() != Value::Kind::integer)
            throw RenderError(std::string("Cannot repeat ") + sequence.typeName() + " by " +
                              times.typeName() + ".");
        // A negative count repeats zero times, giving an empty string or list.
        const int64_t n = std::max<int64_t>(0, times.asInt());
        if (sequence.isString()) {
            const std::string& s = sequence.asString();
            // n is compared with bytesLeft / size instead of multiplying, so a count large enough
            // to overflow size_t is caught first; charging one byte more than is left then makes
            // the budget reject the request.
            if (!s.empty() && static_cast<uint64_t>(n) > budget_.bytesLeft / s.size())
                budget_.spendBytes(budget_.bytesLeft + 1);
            budget_.spendBytes(s.size() * static_cast<size_t>(n));
            std::string out;
            for (int64_t i = 0; i < n; ++i)
                out += s;
            return Value::string(std::move(out));
        }
        if (sequence.kind() != Value::Kind::array)
            throw RenderError(std::string("Cannot repeat ") + sequence.typeName() + ".");
        const Array& items = sequence.asArray();
        // Each copy is charged as sizeof(Value) per element, with the same pre-check against
        // overflow as for strings.
        const size_t each = items.size() * sizeof(Value);
        if (each != 0 && static_cast<uint64_t>(n) > budget_.bytesLeft / each)
            budget_.spendBytes(budget_.bytesLeft + 1);
        budget_.spendBytes(each * static_cast<size_t>(n));
        Array out;
        for (int64_t i = 0; i < n; ++i)
            out.insert(out.end(), items.begin(), items.end());
        return Value::array(std::move(out));
    }

    bool compare(const std::string& op, const Value& a, const Value& b) {
        if (op == "==") return Value::equal(a, b, budget_);
        if (op == "!=") return !Value::equal(a, b, budget_);
        // The operands are reversed: `a in b` asks whether b contains a, and "notin" negates the
        // result.
        if (op == "in" || op == "notin") return contains(b, a) == (op == "in");
        int order = 0;
        // Two integers compare exactly; a mix with a float compares as doubles; two strings
        // compare bytewise; any other pair throws.
        if (a.isNumber() && b.isNumber()) {
            if (a.kind() == Value::Kind::integer && b.kind() == Value::Kind::integer)
                order = a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt() ? 1 : 0;
            else
                order = a.asDouble() < b.asDouble() ? -1 : a.asDouble() > b.asDouble() ? 1 : 0;
        } else if (a.isString() && b.isString()) {
            order = a.asString().compare(b.asString());
        } else {
            throw RenderError(std::string("Cannot compare ") + a.typeName() + " with " +
                              b.typeName() + ".");
        }
        if (op == "<") return order < 0;
        if (op == "<=") return order <= 0;
        if (op == ">") return order > 0;
        // Any other operator reaching this point is treated as >=.
        return order >= 0;
    }

    bool contains(const Value& container, const Value& item) {
        if (container.isString()) {
            if (!item.isString())
                throw RenderError(std::string("Cannot look for ") + item.typeName() +
                                  " in a string.");
            // The search cost is charged before searching, so a large haystack fails on the budget
            // instead of running.
            chargeSearch(budget_, container.asString(), item.asString());
            return TextSearch(item.asString()).find(container.asString()) != std::string::npos;
        }
        if (container.isMapping())
            return item.isString() && container.asObject().find(item.asString()) != nullptr;
        if (container.kind() == Value::Kind::array) {
            for (const auto& element : container.asArray())
                if (Value::equal(element, item, budget_)) return true;
            return false;
        }
        // Looking for anything in an undefined value gives false rather than an error.
        if (container.isUndefined()) return false;
        throw RenderError(std::string("Cannot look for a value in ") + container.typeName() + ".");
    }

    const Object& context_;
    Budget budget_;
    std::optional<std::time_t> now_;
    // Points at the page or at a setBlock capture, whichever is current.
    std::string* output_ = nullptr;
    // The line of the last node or expression reached, used in error messages.
    int line_ = 1;
    // Assignments made outside loops live here; the caller's context is only read, never written.
    std::unordered_map<std::string, Value> topLevel_;
    std::vector<std::unordered_map<std::string, Value>> scopes_; // one per running for loop
    std::vector<std::shared_ptr<Object>> namespaces_;
};

} // namespace

// A fresh Interpreter per call keeps variables, scopes and namespaces from carrying over between
// renders.
std::string render(const Template& tmpl, const Object& context, RenderOptions options) {
    return Interpreter(context, options).run(tmpl);
}

} // namespace haldimere::runtime::jinja
