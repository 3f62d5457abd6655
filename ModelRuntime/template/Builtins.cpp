// The filters, tests and string and mapping methods that chat templates use, with Python's
// meaning (the language the templates were written against).
#include "ModelRuntime/template/Builtins.h"

#include <algorithm>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace haldimere::runtime::jinja {

Value CallArgs::get(size_t index, std::string_view name, Value fallback) const {
    if (index < positional.size()) return positional[index];
    for (const auto& [key, value] : named)
        if (key == name) return value;
    return fallback;
}

namespace {

[[noreturn]] void badArgument(const std::string& what, const std::string& detail) {
    throw RenderError(what + " " + detail);
}

const std::string& needString(const Value& v, const std::string& what) {
    if (!v.isString()) badArgument(what, std::string("needs a string, not ") + v.typeName() + ".");
    return v.asString();
}

std::string optionalString(const Value& v, const std::string& what) {
    if (v.isUndefined() || v.isNone()) return {};
    return needString(v, what);
}

int64_t needInteger(const Value& v, const std::string& what, int64_t fallback) {
    if (v.isUndefined() || v.isNone()) return fallback;
    if (v.kind() != Value::Kind::integer)
        badArgument(what, std::string("needs an integer, not ") + v.typeName() + ".");
    return v.asInt();
}

// Python's str.isspace() code points.
bool isPythonSpace(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<UChar32> decode(const std::string& text) {
    std::vector<UChar32> out;
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

std::string encode(const std::vector<UChar32>& chars) {
    std::string out;
    for (UChar32 c : chars) {
        uint8_t buf[4];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(buf, n, 4, c, error);
        (void)error; // code points come from decoding, so they are always valid
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

Value stringList(std::vector<std::string> parts, Budget& budget) {
    Array items;
    for (auto& part : parts)
        items.push_back(Value::string(std::move(part)));
    budget.spendBytes(items.size() * sizeof(Value));
    return Value::array(std::move(items));
}

// Python's str.split: on runs of white space when no separator is given.
Value splitText(const std::string& text, const Value& separator, int64_t maxSplit, Budget& budget) {
    std::vector<std::string> parts;
    if (separator.isUndefined() || separator.isNone()) {
        size_t i = 0;
        const auto isWs = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (true) {
            while (i < text.size() && isWs(text[i]))
                ++i;
            if (i >= text.size()) break;
            if (maxSplit >= 0 && static_cast<int64_t>(parts.size()) == maxSplit) {
                std::string rest = text.substr(i);
                while (!rest.empty() && isWs(rest.back()))
                    rest.pop_back();
                parts.push_back(std::move(rest));
                break;
            }
            size_t end = i;
            while (end < text.size() && !isWs(text[end]))
                ++end;
            parts.push_back(text.substr(i, end - i));
            i = end;
        }
    } else {
        const std::string& sep = needString(separator, "split()");
        if (sep.empty()) throw RenderError("split() needs a separator that is not empty.");
        size_t start = 0;
        while (true) {
            const size_t at = text.find(sep, start);
            if (at == std::string::npos ||
                (maxSplit >= 0 && static_cast<int64_t>(parts.size()) == maxSplit)) {
                parts.push_back(text.substr(start));
                break;
            }
            parts.push_back(text.substr(start, at - start));
            start = at + sep.size();
        }
    }
    budget.spendSteps(static_cast<int64_t>(parts.size()));
    budget.spendBytes(text.size());
    return stringList(std::move(parts), budget);
}

// Follows "a.b.0" through mappings and lists, as the attribute arguments of filters do.
Value attributePath(const Value& item, const std::string& path) {
    Value current = item;
    size_t start = 0;
    while (true) {
        const size_t dot = path.find('.', start);
        const std::string part =
            path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (current.isMapping()) {
            const Value* next = current.asObject().find(part);
            current = next ? *next : Value();
        } else if (current.kind() == Value::Kind::array && !part.empty() &&
                   std::all_of(part.begin(), part.end(),
                               [](char c) { return c >= '0' && c <= '9'; }) &&
                   part.size() < 10) {
            const size_t i = std::stoul(part);
            current = i < current.asArray().size() ? current.asArray()[i] : Value();
        } else {
            return Value();
        }
        if (dot == std::string::npos) return current;
        start = dot + 1;
    }
}

size_t lengthOf(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::undefined:
        return 0;
    case Value::Kind::string:
        return decode(v.asString()).size();
    case Value::Kind::array:
        return v.asArray().size();
    case Value::Kind::object:
    case Value::Kind::namespaceObject:
        return v.asObject().entries().size();
    default:
        throw RenderError(std::string("Cannot take the length of ") + v.typeName() + ".");
    }
}

// Orders two values for sort, min and max: numbers, then strings (optionally ignoring case).
bool lessThan(const Value& a, const Value& b, bool caseSensitive) {
    if (a.isNumber() && b.isNumber()) return a.asDouble() < b.asDouble();
    if (a.isString() && b.isString()) {
        if (caseSensitive) return a.asString() < b.asString();
        return lowerText(a.asString()) < lowerText(b.asString());
    }
    throw RenderError(std::string("Cannot order ") + a.typeName() + " and " + b.typeName() + ".");
}

// select / reject / selectattr / rejectattr: keeps the items whose test result equals `keep`.
Value selectItems(const Value& operand, const CallArgs& args, bool byAttribute, bool keep,
                  Budget& budget) {
    const Array items = operand.items(budget);
    size_t next = 0;
    std::string attribute;
    if (byAttribute) attribute = needString(args.get(next++, "attribute"), "selectattr()");
    std::string test;
    CallArgs testArgs;
    if (next < args.positional.size()) {
        test = needString(args.positional[next++], "select()");
        testArgs.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next),
                                   args.positional.end());
    }
    Array out;
    for (const auto& item : items) {
        budget.spendSteps(1);
        const Value subject = byAttribute ? attributePath(item, attribute) : item;
        const bool passed =
            test.empty() ? subject.truthy() : applyTest(test, subject, testArgs, budget);
        if (passed == keep) out.push_back(item);
    }
    budget.spendBytes(out.size() * sizeof(Value));
    return Value::array(std::move(out));
}

std::string indentText(const std::string& text, const Value& width, bool first, bool blank,
                       Budget& budget) {
    const std::string pad = width.isString()
                                ? width.asString()
                                : std::string(static_cast<size_t>(std::clamp<int64_t>(
                                                  needInteger(width, "indent()", 4), 0, 1024)),
                                              ' ');
    std::string out;
    size_t start = 0;
    bool firstLine = true;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if ((firstLine ? first : true) && (blank || !line.empty())) out += pad;
        out += line;
        if (out.size() > budget.bytesLeft) budget.spendBytes(out.size());
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
        firstLine = false;
    }
    budget.spendBytes(out.size());
    return out;
}

} // namespace

std::string stripText(const std::string& text, const std::string& chars, bool left, bool right) {
    const std::vector<UChar32> cps = decode(text);
    const std::vector<UChar32> set = decode(chars);
    const auto strip = [&](UChar32 c) {
        return chars.empty() ? isPythonSpace(c) : std::find(set.begin(), set.end(), c) != set.end();
    };
    size_t begin = 0, end = cps.size();
    if (left)
        while (begin < end && strip(cps[begin]))
            ++begin;
    if (right)
        while (end > begin && strip(cps[end - 1]))
            --end;
    if (begin == 0 && end == cps.size()) return text;
    return encode(std::vector<UChar32>(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                                       cps.begin() + static_cast<std::ptrdiff_t>(end)));
}

std::string upperText(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toUpper().toUTF8String(out);
    return out;
}

std::string lowerText(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

// Python's str.title(): a cased letter after an uncased character starts a word.
std::string titleText(const std::string& text) {
    std::vector<UChar32> cps = decode(text);
    bool previousCased = false;
    for (auto& c : cps) {
        const bool cased = u_hasBinaryProperty(c, UCHAR_CASED);
        c = previousCased ? u_tolower(c) : u_totitle(c);
        previousCased = cased;
    }
    return encode(cps);
}

std::string capitalizeText(const std::string& text) {
    std::vector<UChar32> cps = decode(text);
    for (size_t i = 0; i < cps.size(); ++i)
        cps[i] = i == 0 ? u_totitle(cps[i]) : u_tolower(cps[i]);
    return encode(cps);
}

std::string replaceText(const std::string& text, const std::string& from, const std::string& to,
                        int64_t count, Budget& budget) {
    std::string out;
    const auto guard = [&] {
        if (out.size() > budget.bytesLeft) budget.spendBytes(out.size());
    };
    if (from.empty()) { // Python inserts the replacement around every character
        const auto chars = splitCodePoints(text);
        int64_t done = 0;
        for (const auto& c : chars) {
            if (count < 0 || done < count) {
                out += to;
                ++done;
            }
            out += c;
            guard();
        }
        if (count < 0 || done < count) out += to;
    } else {
        size_t start = 0;
        int64_t done = 0;
        while (count < 0 || done < count) {
            const size_t at = text.find(from, start);
            if (at == std::string::npos) break;
            out.append(text, start, at - start);
            out += to;
            start = at + from.size();
            ++done;
            guard();
        }
        out.append(text, start, std::string::npos);
    }
    budget.spendBytes(out.size());
    return out;
}

Value applyFilter(const std::string& name, const Value& operand, const CallArgs& args,
                  Budget& budget) {
    const std::string what = "The filter '" + name + "'";
    // Text filters print scalars, but refuse containers rather than put their JSON in a prompt.
    const auto text = [&]() -> std::string {
        if (operand.kind() == Value::Kind::array || operand.isMapping() ||
            operand.kind() == Value::Kind::function)
            badArgument(what, std::string("needs a string, not ") + operand.typeName() + ".");
        return operand.str(budget);
    };
    if (name == "trim")
        return Value::string(
            stripText(text(), optionalString(args.get(0, "chars"), what), true, true));
    if (name == "tojson") {
        const Value indent = args.get(0, "indent");
        return Value::string(operand.toJson(
            budget,
            indent.isUndefined() || indent.isNone()
                ? -1
                : static_cast<int>(std::clamp<int64_t>(needInteger(indent, what, 0), 0, 1024))));
    }
    if (name == "length" || name == "count")
        return Value::integer(static_cast<int64_t>(lengthOf(operand)));
    if (name == "list") {
        Array items = operand.items(budget);
        budget.spendBytes(items.size() * sizeof(Value));
        return Value::array(std::move(items));
    }
    if (name == "string") return Value::string(operand.str(budget));
    if (name == "safe" || name == "escape" || name == "e") return operand;
    if (name == "upper") return Value::string(upperText(text()));
    if (name == "lower") return Value::string(lowerText(text()));
    if (name == "title") return Value::string(titleText(text()));
    if (name == "capitalize") return Value::string(capitalizeText(text()));
    if (name == "replace") {
        return Value::string(replaceText(text(), needString(args.get(0, "old"), what),
                                         needString(args.get(1, "new"), what),
                                         needInteger(args.get(2, "count"), what, -1), budget));
    }
    if (name == "indent") {
        return Value::string(indentText(text(), args.get(0, "width", Value::integer(4)),
                                        args.get(1, "first").truthy(),
                                        args.get(2, "blank").truthy(), budget));
    }
    if (name == "default" || name == "d") {
        const bool boolean = args.get(1, "boolean").truthy();
        const bool useDefault = boolean ? !operand.truthy() : operand.isUndefined();
        return useDefault ? args.get(0, "default_value", Value::string("")) : operand;
    }
    if (name == "first" || name == "last") {
        const Array items = operand.items(budget);
        if (items.empty()) return Value();
        return name == "first" ? items.front() : items.back();
    }
    if (name == "reverse") {
        if (operand.isString()) {
            auto chars = splitCodePoints(operand.asString());
            std::reverse(chars.begin(), chars.end());
            std::string out;
            for (const auto& c : chars)
                out += c;
            return Value::string(std::move(out));
        }
        Array items = operand.items(budget);
        std::reverse(items.begin(), items.end());
        return Value::array(std::move(items));
    }
    if (name == "join") {
        const std::string separator = optionalString(args.get(0, "d"), what);
        const Value attribute = args.get(1, "attribute");
        std::string out;
        bool firstItem = true;
        for (const auto& item : operand.items(budget)) {
            if (!firstItem) out += separator;
            firstItem = false;
            const Value v = attribute.isString() ? attributePath(item, attribute.asString()) : item;
            out += v.str(budget);
            if (out.size() > budget.bytesLeft) budget.spendBytes(out.size());
        }
        budget.spendBytes(out.size());
        return Value::string(std::move(out));
    }
    if (name == "items") {
        if (operand.isUndefined()) return Value::array({});
        if (!operand.isMapping())
            badArgument(what, std::string("needs a mapping, not ") + operand.typeName() + ".");
        return callMethod(operand, "items", {}, budget);
    }
    if (name == "map") {
        const Value attribute = args.get(99, "attribute");
        Array out;
        for (const auto& item : operand.items(budget)) {
            budget.spendSteps(1);
            if (attribute.isString()) {
                Value v = attributePath(item, attribute.asString());
                out.push_back(v.isUndefined() ? args.get(99, "default") : v);
            } else {
                CallArgs rest;
                if (args.positional.empty())
                    badArgument(what, "needs a filter name or an attribute.");
                rest.positional.assign(args.positional.begin() + 1, args.positional.end());
                rest.named = args.named;
                out.push_back(
                    applyFilter(needString(args.positional[0], what), item, rest, budget));
            }
        }
        budget.spendBytes(out.size() * sizeof(Value));
        return Value::array(std::move(out));
    }
    if (name == "select") return selectItems(operand, args, false, true, budget);
    if (name == "reject") return selectItems(operand, args, false, false, budget);
    if (name == "selectattr") return selectItems(operand, args, true, true, budget);
    if (name == "rejectattr") return selectItems(operand, args, true, false, budget);
    if (name == "unique") {
        Array out;
        for (const auto& item : operand.items(budget)) {
            bool seen = false;
            for (const auto& kept : out)
                if (Value::equal(kept, item, budget)) {
                    seen = true;
                    break;
                }
            if (!seen) out.push_back(item);
        }
        return Value::array(std::move(out));
    }
    if (name == "sort" || name == "min" || name == "max") {
        Array items = operand.items(budget);
        const bool reverse = name == "sort" && args.get(0, "reverse").truthy();
        const bool caseSensitive = args.get(name == "sort" ? 1 : 0, "case_sensitive").truthy();
        const Value attribute = args.get(name == "sort" ? 2 : 1, "attribute");
        const auto key = [&](const Value& v) {
            return attribute.isString() ? attributePath(v, attribute.asString()) : v;
        };
        budget.spendSteps(static_cast<int64_t>(items.size()) *
                          (1 + static_cast<int64_t>(std::log2(items.size() + 1))));
        const auto less = [&](const Value& a, const Value& b) {
            return lessThan(key(a), key(b), caseSensitive);
        };
        if (name == "min" || name == "max") {
            if (items.empty()) return Value();
            return name == "min" ? *std::min_element(items.begin(), items.end(), less)
                                 : *std::max_element(items.begin(), items.end(), less);
        }
        std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
            return reverse ? less(b, a) : less(a, b);
        });
        return Value::array(std::move(items));
    }
    if (name == "sum") {
        const Value attribute = args.get(0, "attribute");
        Value total = args.get(1, "start", Value::integer(0));
        for (const auto& item : operand.items(budget)) {
            const Value v = attribute.isString() ? attributePath(item, attribute.asString()) : item;
            if (!v.isNumber() || !total.isNumber()) badArgument(what, "needs numbers.");
            int64_t r = 0;
            if (v.kind() == Value::Kind::integer && total.kind() == Value::Kind::integer &&
                !__builtin_add_overflow(total.asInt(), v.asInt(), &r))
                total = Value::integer(r);
            else
                total = Value::number(total.asDouble() + v.asDouble());
        }
        return total;
    }
    if (name == "int") {
        if (operand.kind() == Value::Kind::integer) return operand;
        if (operand.kind() == Value::Kind::floating && std::isfinite(operand.asDouble()) &&
            std::fabs(operand.asDouble()) < 9.2e18)
            return Value::integer(static_cast<int64_t>(operand.asDouble()));
        if (operand.isString()) {
            try {
                size_t used = 0;
                const std::string s = stripText(operand.asString(), "", true, true);
                const long long v = std::stoll(s, &used);
                if (used == s.size()) return Value::integer(v);
            } catch (const std::exception&) {
            }
        }
        return args.get(0, "default", Value::integer(0));
    }
    if (name == "float") {
        if (operand.isNumber()) return Value::number(operand.asDouble());
        if (operand.isString()) {
            try {
                size_t used = 0;
                const std::string s = stripText(operand.asString(), "", true, true);
                const double v = std::stod(s, &used);
                if (used == s.size()) return Value::number(v);
            } catch (const std::exception&) {
            }
        }
        return args.get(0, "default", Value::number(0.0));
    }
    if (name == "abs") {
        if (operand.kind() == Value::Kind::integer) {
            if (operand.asInt() == INT64_MIN) throw RenderError("An integer result is too large.");
            return Value::integer(operand.asInt() < 0 ? -operand.asInt() : operand.asInt());
        }
        if (operand.kind() == Value::Kind::floating)
            return Value::number(std::fabs(operand.asDouble()));
        badArgument(what, std::string("needs a number, not ") + operand.typeName() + ".");
    }
    if (name == "round") {
        if (!operand.isNumber())
            badArgument(what, std::string("needs a number, not ") + operand.typeName() + ".");
        const int64_t precision =
            std::clamp<int64_t>(needInteger(args.get(0, "precision"), what, 0), -300, 300);
        const std::string method = optionalString(args.get(1, "method"), what);
        const double scale = std::pow(10.0, static_cast<double>(precision));
        const double scaled = operand.asDouble() * scale;
        const double r = method == "floor"  ? std::floor(scaled)
                         : method == "ceil" ? std::ceil(scaled)
                                            : std::round(scaled);
        return Value::number(r / scale);
    }
    if (name == "dictsort") {
        if (!operand.isMapping())
            badArgument(what, std::string("needs a mapping, not ") + operand.typeName() + ".");
        Array pairs = callMethod(operand, "items", {}, budget).asArray();
        std::stable_sort(pairs.begin(), pairs.end(), [](const Value& a, const Value& b) {
            return lowerText(a.asArray()[0].asString()) < lowerText(b.asArray()[0].asString());
        });
        return Value::array(std::move(pairs));
    }
    throw RenderError("Unknown filter '" + name + "'.");
}

bool applyTest(const std::string& name, const Value& operand, const CallArgs& args,
               Budget& budget) {
    using K = Value::Kind;
    const K k = operand.kind();
    if (name == "defined") return k != K::undefined;
    if (name == "undefined") return k == K::undefined;
    if (name == "none") return k == K::none;
    if (name == "boolean") return k == K::boolean;
    if (name == "true") return k == K::boolean && operand.asBool();
    if (name == "false") return k == K::boolean && !operand.asBool();
    if (name == "string") return k == K::string;
    if (name == "number") return k == K::integer || k == K::floating;
    if (name == "integer") return k == K::integer;
    if (name == "float") return k == K::floating;
    if (name == "mapping") return k == K::object || k == K::namespaceObject;
    if (name == "iterable") return k == K::array || k == K::object || k == K::string;
    if (name == "sequence") return k == K::array || k == K::object || k == K::string;
    if (name == "callable") return k == K::function;
    if (name == "lower")
        return k == K::string && lowerText(operand.asString()) == operand.asString();
    if (name == "upper")
        return k == K::string && upperText(operand.asString()) == operand.asString();
    if (name == "odd" || name == "even" || name == "divisibleby") {
        if (k != K::integer) throw RenderError("The test '" + name + "' needs an integer.");
        if (name == "divisibleby") {
            const int64_t d = needInteger(args.get(0, "num"), "The test 'divisibleby'", 1);
            if (d == 0) throw RenderError("Division by zero.");
            return d == -1 || operand.asInt() % d == 0;
        }
        return (operand.asInt() % 2 != 0) == (name == "odd");
    }
    const Value other = args.get(0, "b");
    if (name == "eq" || name == "equalto" || name == "sameas")
        return Value::equal(operand, other, budget);
    if (name == "ne") return !Value::equal(operand, other, budget);
    if (name == "in") {
        if (other.isString() && operand.isString())
            return other.asString().find(operand.asString()) != std::string::npos;
        if (other.isMapping())
            return operand.isString() && other.asObject().find(operand.asString()) != nullptr;
        for (const auto& item : other.items(budget))
            if (Value::equal(item, operand, budget)) return true;
        return false;
    }
    if (name == "lt" || name == "lessthan" || name == "le" || name == "gt" ||
        name == "greaterthan" || name == "ge") {
        const bool less = lessThan(operand, other, true), greater = lessThan(other, operand, true);
        if (name == "lt" || name == "lessthan") return less;
        if (name == "le") return !greater;
        if (name == "gt" || name == "greaterthan") return greater;
        return !less;
    }
    throw RenderError("Unknown test '" + name + "'.");
}

Value callMethod(const Value& object, const std::string& name, const CallArgs& args,
                 Budget& budget) {
    const std::string what = "The method '" + name + "'";
    if (object.isString()) {
        const std::string& s = object.asString();
        if (name == "strip" || name == "lstrip" || name == "rstrip") {
            const std::string chars = optionalString(args.get(0, "chars"), what);
            return Value::string(stripText(s, chars, name != "rstrip", name != "lstrip"));
        }
        if (name == "split")
            return splitText(s, args.get(0, "sep"), needInteger(args.get(1, "maxsplit"), what, -1),
                             budget);
        if (name == "startswith" || name == "endswith") {
            const Value affix = args.get(0, "prefix");
            Array candidates = affix.kind() == Value::Kind::array ? affix.asArray() : Array{affix};
            for (const auto& candidate : candidates) {
                const std::string& a = needString(candidate, what);
                if (a.size() <= s.size() &&
                    (name == "startswith" ? s.compare(0, a.size(), a) == 0
                                          : s.compare(s.size() - a.size(), a.size(), a) == 0))
                    return Value::boolean(true);
            }
            return Value::boolean(false);
        }
        if (name == "upper") return Value::string(upperText(s));
        if (name == "lower") return Value::string(lowerText(s));
        if (name == "title") return Value::string(titleText(s));
        if (name == "capitalize") return Value::string(capitalizeText(s));
        if (name == "replace") {
            return Value::string(replaceText(s, needString(args.get(0, "old"), what),
                                             needString(args.get(1, "new"), what),
                                             needInteger(args.get(2, "count"), what, -1), budget));
        }
        if (name == "find") {
            const size_t at = s.find(needString(args.get(0, "sub"), what));
            return Value::integer(at == std::string::npos
                                      ? -1
                                      : static_cast<int64_t>(decode(s.substr(0, at)).size()));
        }
        if (name == "count") {
            const std::string& sub = needString(args.get(0, "sub"), what);
            if (sub.empty()) return Value::integer(static_cast<int64_t>(decode(s).size()) + 1);
            int64_t n = 0;
            for (size_t at = s.find(sub); at != std::string::npos;
                 at = s.find(sub, at + sub.size()))
                ++n;
            return Value::integer(n);
        }
        if (name == "join") {
            std::string out;
            bool first = true;
            for (const auto& item : args.get(0, "iterable").items(budget)) {
                if (!first) out += s;
                first = false;
                out += needString(item, what);
                if (out.size() > budget.bytesLeft) budget.spendBytes(out.size());
            }
            budget.spendBytes(out.size());
            return Value::string(std::move(out));
        }
    } else if (object.isMapping()) {
        const auto& entries = object.asObject().entries();
        if (name == "items" || name == "keys" || name == "values") {
            budget.spendSteps(static_cast<int64_t>(entries.size()));
            Array out;
            for (const auto& [key, value] : entries) {
                if (name == "items")
                    out.push_back(Value::array({Value::string(key), value}));
                else
                    out.push_back(name == "keys" ? Value::string(key) : value);
            }
            budget.spendBytes(out.size() * 3 * sizeof(Value));
            return Value::array(std::move(out));
        }
        if (name == "get") {
            const Value key = args.get(0, "key");
            const Value* v = key.isString() ? object.asObject().find(key.asString()) : nullptr;
            return v ? *v : args.get(1, "default", Value::none());
        }
    }
    throw RenderError("Cannot call '" + name + "' on " + object.typeName() + ".");
}

} // namespace haldimere::runtime::jinja
