// The filters, tests and string and mapping methods that chat templates use, with Python's
// meaning (the language the templates were written against).
#include "ModelRuntime/template/Builtins.h"

#include "ModelRuntime/template/TextSearch.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace haldimere::runtime::jinja {

// A positional argument at `index` wins. Otherwise the first named argument called `name` is used,
// and failing both, `fallback`. This lets each builtin accept an argument either by position or by
// keyword, as Python does.
Value CallArgs::get(size_t index, std::string_view name, Value fallback) const {
    if (index < positional.size()) return positional[index];
    for (const auto& [key, value] : named)
        if (key == name) return value;
    return fallback;
}

namespace {

// Every argument error is a RenderError whose message begins with the caller's label, such as "The
// filter 'join'", followed by the detail.
[[noreturn]] void badArgument(const std::string& what, const std::string& detail) {
    throw RenderError(what + " " + detail);
}

const std::string& needString(const Value& v, const std::string& what) {
    if (!v.isString()) badArgument(what, std::string("needs a string, not ") + v.typeName() + ".");
    return v.asString();
}

// None and undefined read as the empty string. Any other value must be a string, or the call
// throws.
std::string optionalString(const Value& v, const std::string& what) {
    if (v.isUndefined() || v.isNone()) return {};
    return needString(v, what);
}

// None and undefined give `fallback`. Floats and booleans are refused rather than converted, since
// only the integer kind is accepted.
int64_t needInteger(const Value& v, const std::string& what, int64_t fallback) {
    if (v.isUndefined() || v.isNone()) return fallback;
    if (v.kind() != Value::Kind::integer)
        badArgument(what, std::string("needs an integer, not ") + v.typeName() + ".");
    return v.asInt();
}

// Python's str.isspace() code points.
bool isPythonSpace(UChar32 c) {
    // This is wider than ASCII white space: it also covers the 0x1C–0x1F separators, NEL, no-break
    // space and the Unicode spaces. stripText uses it when no characters are given.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// U8_NEXT advances i past one UTF-8 sequence at a time. A malformed sequence yields a negative
// value, which becomes U+FFFD, so the result holds only valid code points. Re-encoding text with
// bad bytes therefore changes those bytes.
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

// Each code point takes one to four bytes. Since the input comes from decode, n never exceeds the
// four-byte buffer.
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

// Charges only the array slots. The bytes of the strings are charged by the caller; splitText, for
// instance, spends text.size().
Value stringList(std::vector<std::string> parts, Budget& budget) {
    Array items;
    for (auto& part : parts)
        items.push_back(Value::string(std::move(part)));
    budget.spendBytes(items.size() * sizeof(Value));
    return Value::array(std::move(items));
}

// Python's str.split: on runs of white space when no separator is given.
Value splitText(const std::string& text, const Value& separator, int64_t maxSplit, Budget& budget) {
    // With no separator, white space here means ASCII only (space and \t through \r). Runs of it
    // are skipped, so no part is empty, and an empty or all-space text gives an empty list.
    std::vector<std::string> parts;
    if (separator.isUndefined() || separator.isNone()) {
        size_t i = 0;
        const auto isWs = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (true) {
            while (i < text.size() && isWs(text[i]))
                ++i;
            if (i >= text.size()) break;
            // Once maxSplit parts are taken, the rest of the text, with its trailing white space
            // trimmed, becomes the last part. For example, "a b  c " with maxsplit 1 gives ["a",
            // "b  c"].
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
        // An empty separator would match at every position, so it is refused, as in Python.
        if (sep.empty()) throw RenderError("split() needs a separator that is not empty.");
        // The cost of the search is charged to the budget before the search runs.
        chargeSearch(budget, text, sep);
        const TextSearch search(sep);
        size_t start = 0;
        while (true) {
            const size_t at = search.find(text, start);
            // With a separator, every match ends a part, empty parts included. "a,,b" split on ","
            // gives ["a", "", "b"]; with maxsplit 1 it gives ["a", ",b"]. n matches always give n
            // + 1 parts.
            if (at == std::string::npos ||
                (maxSplit >= 0 && static_cast<int64_t>(parts.size()) == maxSplit)) {
                parts.push_back(text.substr(start));
                break;
            }
            parts.push_back(text.substr(start, at - start));
            start = at + sep.size();
        }
    }
    // Charges one step per part and the length of the text for the bytes copied into the parts.
    budget.spendSteps(static_cast<int64_t>(parts.size()));
    budget.spendBytes(text.size());
    return stringList(std::move(parts), budget);
}

// Follows "a.b.0" through mappings and lists, as the attribute arguments of filters do.
Value attributePath(const Value& item, const std::string& path) {
    // Each dot-separated part is either a key of a mapping or a decimal index into a list. A
    // missing key, an index past the end, or a scalar in the way ends the walk with undefined. On
    // {"a": {"b": [5]}}, the path "a.b.0" gives 5.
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
            // Parts of ten or more digits were refused above, so this conversion stays in range.
            const size_t i = std::stoul(part);
            current = i < current.asArray().size() ? current.asArray()[i] : Value();
        } else {
            return Value();
        }
        if (dot == std::string::npos) return current;
        start = dot + 1;
    }
}

// Strings count code points, not bytes, so "é" has length 1. Undefined counts as 0. Numbers,
// booleans and none throw.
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
    // Integers and floats compare through asDouble, so 2 < 2.5 holds. Mixed kinds, such as a
    // number and a string, throw rather than being given an order.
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
    // The arguments are read in order: for the attr forms, the attribute comes first; then an
    // optional test name, followed by that test's own positional arguments. With no test name,
    // truthiness decides. `keep` is false for reject and rejectattr, which inverts the choice.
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
    // A string width is used as the pad itself. An integer width gives that many spaces, clamped
    // to 0..1024. None or undefined gives 4.
    const std::string pad = width.isString()
                                ? width.asString()
                                : std::string(static_cast<size_t>(std::clamp<int64_t>(
                                                  needInteger(width, "indent()", 4), 0, 1024)),
                                              ' ');
    std::string out;
    size_t start = 0;
    bool firstLine = true;
    // `<=` lets a text that ends in "\n" produce a final empty line, so the trailing newline is
    // kept. The first line is padded only with `first`, and empty lines only with `blank`:
    // "a\n\nb" at width 2 gives "a\n\n  b".
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if ((firstLine ? first : true) && (blank || !line.empty())) out += pad;
        out += line;
        // The output is charged as soon as it outgrows the bytes left, not only at the end, so a
        // huge indent is caught while it is being built.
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

// Works on code points. An empty `chars` strips Python white space; otherwise it strips any code
// point that appears in `chars`. When nothing is stripped, the original text is returned as is,
// without re-encoding, so malformed bytes survive.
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
    // ICU's full case mapping can change the length of the text; "ß", for example, becomes "SS".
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
    // A code point is titlecased when the one before it is uncased, and lowercased otherwise. So
    // "hello wORLD" gives "Hello World", while "they're" gives "They'Re", because the apostrophe
    // is uncased.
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
    // The first code point is titlecased and every other one lowercased: "hELLO wORLD" gives
    // "Hello world".
    std::vector<UChar32> cps = decode(text);
    for (size_t i = 0; i < cps.size(); ++i)
        cps[i] = i == 0 ? u_totitle(cps[i]) : u_tolower(cps[i]);
    return encode(cps);
}

std::string replaceText(const std::string& text, const std::string& from, const std::string& to,
                        int64_t count, Budget& budget) {
    // A negative `count` replaces every match. The guard charges the output once it outgrows the
    // bytes left, so a replacement that multiplies the text fails early.
    std::string out;
    const auto guard = [&] {
        if (out.size() > budget.bytesLeft) budget.spendBytes(out.size());
    };
    // The replacement goes before each code point and once at the end, until `count` insertions
    // are made. "ab" with "-" gives "-a-b-"; with count 2 it gives "-a-b", because the final
    // insertion is not reached.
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
        chargeSearch(budget, text, from);
        const TextSearch search(from);
        size_t start = 0;
        int64_t done = 0;
        // Matches do not overlap: each search resumes after the end of the previous match.
        while (count < 0 || done < count) {
            const size_t at = search.find(text, start);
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

namespace {

// What a filter is given: "operand | name(args)".
struct FilterCall {
    const std::string& name;
    const Value& operand;
    const CallArgs& args;
    Budget& budget;
    // The label starts the error messages of every filter. It is built from `name`, which is
    // declared before it and so is already set.
    const std::string what = "The filter '" + name + "'";

    // Text filters print scalars, but refuse containers rather than put their JSON in a prompt.
    std::string text() const {
        // Scalars such as numbers, booleans and none print through str().
        if (operand.kind() == Value::Kind::array || operand.isMapping() ||
            operand.kind() == Value::Kind::function)
            badArgument(what, std::string("needs a string, not ") + operand.typeName() + ".");
        return operand.str(budget);
    }
    [[noreturn]] void needed(const char* kind) const {
        badArgument(what, std::string("needs ") + kind + ", not " + operand.typeName() + ".");
    }
};
using Filter = Value (*)(const FilterCall&);

// A string is reversed by code point, so multibyte characters stay whole. Anything else is
// reversed as its list of items.
Value reversed(const FilterCall& c) {
    if (c.operand.isString()) {
        auto chars = splitCodePoints(c.operand.asString());
        std::reverse(chars.begin(), chars.end());
        std::string out;
        for (const auto& character : chars)
            out += character;
        return Value::string(std::move(out));
    }
    Array items = c.operand.items(c.budget);
    std::reverse(items.begin(), items.end());
    return Value::array(std::move(items));
}

Value joined(const FilterCall& c) {
    // The separator defaults to the empty string. When `attribute` is a string, each item is first
    // replaced by the value at that path.
    const std::string separator = optionalString(c.args.get(0, "d"), c.what);
    const Value attribute = c.args.get(1, "attribute");
    std::string out;
    bool firstItem = true;
    for (const auto& item : c.operand.items(c.budget)) {
        if (!firstItem) out += separator;
        firstItem = false;
        const Value v = attribute.isString() ? attributePath(item, attribute.asString()) : item;
        out += v.str(c.budget);
        if (out.size() > c.budget.bytesLeft) c.budget.spendBytes(out.size());
    }
    c.budget.spendBytes(out.size());
    return Value::string(std::move(out));
}

Value mapped(const FilterCall& c) {
    // Index 99 means that, short of a call with a hundred positional arguments, only the keyword
    // forms `attribute` and `default` are read.
    const Value attribute = c.args.get(99, "attribute");
    Array out;
    for (const auto& item : c.operand.items(c.budget)) {
        c.budget.spendSteps(1);
        if (attribute.isString()) {
            Value v = attributePath(item, attribute.asString());
            // An item that lacks the attribute gives the `default` keyword, which is undefined
            // when it is not passed.
            out.push_back(v.isUndefined() ? c.args.get(99, "default") : v);
        } else {
            // Without an attribute, the first positional argument names a filter. That filter is
            // applied to each item with the remaining positional arguments and every named one.
            CallArgs rest;
            if (c.args.positional.empty())
                badArgument(c.what, "needs a filter name or an attribute.");
            rest.positional.assign(c.args.positional.begin() + 1, c.args.positional.end());
            rest.named = c.args.named;
            out.push_back(
                applyFilter(needString(c.args.positional[0], c.what), item, rest, c.budget));
        }
    }
    c.budget.spendBytes(out.size() * sizeof(Value));
    return Value::array(std::move(out));
}

// Keeps the first of each group of equal items, in their original order. Every item is compared
// with every item already kept using Value::equal, so the cost grows with the square of the count.
Value unique(const FilterCall& c) {
    Array out;
    for (const auto& item : c.operand.items(c.budget)) {
        bool seen = false;
        for (const auto& kept : out)
            if (Value::equal(kept, item, c.budget)) {
                seen = true;
                break;
            }
        if (!seen) out.push_back(item);
    }
    return Value::array(std::move(out));
}

// sort, min and max: one ordering, with sort's extra first argument.
Value ordered(const FilterCall& c) {
    // The argument positions differ: sort takes (reverse, case_sensitive, attribute), while min
    // and max take (case_sensitive, attribute). case_sensitive is false unless passed, so strings
    // compare lowercased by default.
    const bool sort = c.name == "sort";
    Array items = c.operand.items(c.budget);
    const bool reverse = sort && c.args.get(0, "reverse").truthy();
    const bool caseSensitive = c.args.get(sort ? 1 : 0, "case_sensitive").truthy();
    const Value attribute = c.args.get(sort ? 2 : 1, "attribute");
    const auto key = [&](const Value& v) {
        return attribute.isString() ? attributePath(v, attribute.asString()) : v;
    };
    // The sort is charged up front at n·(1 + ⌊log2(n+1)⌋) steps. For example, 8 items cost 8 · (1
    // + 3) = 32 steps.
    c.budget.spendSteps(static_cast<int64_t>(items.size()) *
                        (1 + static_cast<int64_t>(std::log2(items.size() + 1))));
    const auto less = [&](const Value& a, const Value& b) {
        return lessThan(key(a), key(b), caseSensitive);
    };
    if (!sort) {
        // min or max of an empty sequence gives undefined.
        if (items.empty()) return Value();
        return c.name == "min" ? *std::min_element(items.begin(), items.end(), less)
                               : *std::max_element(items.begin(), items.end(), less);
    }
    // A stable sort keeps equal keys in their input order. `reverse` swaps the comparison's
    // arguments instead of reversing the result, so equal keys keep that order even when reversed.
    std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
        return reverse ? less(b, a) : less(a, b);
    });
    return Value::array(std::move(items));
}

Value sum(const FilterCall& c) {
    const Value attribute = c.args.get(0, "attribute");
    // `start` defaults to the integer 0.
    Value total = c.args.get(1, "start", Value::integer(0));
    for (const auto& item : c.operand.items(c.budget)) {
        const Value v = attribute.isString() ? attributePath(item, attribute.asString()) : item;
        if (!v.isNumber() || !total.isNumber()) badArgument(c.what, "needs numbers.");
        int64_t r = 0;
        // The total stays an integer until an addition would overflow or a float appears. From
        // then on it is a float for the rest of the sum.
        if (v.kind() == Value::Kind::integer && total.kind() == Value::Kind::integer &&
            !__builtin_add_overflow(total.asInt(), v.asInt(), &r))
            total = Value::integer(r);
        else
            total = Value::number(total.asDouble() + v.asDouble());
    }
    return total;
}

// The whole of a string, white space around it aside, read by parse(text, &used); none when
// it is not one number.
template <typename Parse> auto parseWhole(const std::string& text, const Parse& parse) {
    // The text is stripped of Python white space, and the parser must consume all of it. " 42 "
    // gives 42, while "42abc" gives none. A parser exception, such as no digits or a value out of
    // range, also gives none.
    std::optional<decltype(parse(text, nullptr))> result;
    try {
        size_t used = 0;
        const std::string s = stripText(text, "", true, true);
        const auto v = parse(s, &used);
        if (used == s.size()) result = v;
    } catch (const std::exception&) {
    }
    return result;
}

Value toInteger(const FilterCall& c) {
    const Value& operand = c.operand;
    // Floats are truncated toward zero. Infinite, NaN, or magnitudes of 9.2e18 and above fall
    // through to `default`. A string such as "3.5" also falls through, because stoll stops after
    // reading "3".
    if (operand.kind() == Value::Kind::integer) return operand;
    if (operand.kind() == Value::Kind::floating && std::isfinite(operand.asDouble()) &&
        std::fabs(operand.asDouble()) < 9.2e18)
        return Value::integer(static_cast<int64_t>(operand.asDouble()));
    if (operand.isString()) {
        const auto v = parseWhole(operand.asString(), [](const std::string& s, size_t* used) {
            return std::stoll(s, used);
        });
        if (v) return Value::integer(*v);
    }
    // Any value that cannot be converted, including booleans and none, gives `default`, which is
    // the integer 0 unless passed.
    return c.args.get(0, "default", Value::integer(0));
}

Value toFloat(const FilterCall& c) {
    const Value& operand = c.operand;
    if (operand.isNumber()) return Value::number(operand.asDouble());
    if (operand.isString()) {
        const auto v = parseWhole(operand.asString(), [](const std::string& s, size_t* used) {
            return std::stod(s, used);
        });
        if (v) return Value::number(*v);
    }
    return c.args.get(0, "default", Value::number(0.0));
}

Value absolute(const FilterCall& c) {
    const Value& operand = c.operand;
    if (operand.kind() == Value::Kind::integer) {
        // INT64_MIN has no positive counterpart in int64_t, so its absolute value is refused.
        if (operand.asInt() == INT64_MIN) throw RenderError("An integer result is too large.");
        return Value::integer(operand.asInt() < 0 ? -operand.asInt() : operand.asInt());
    }
    if (operand.kind() == Value::Kind::floating)
        return Value::number(std::fabs(operand.asDouble()));
    c.needed("a number");
}

Value rounded(const FilterCall& c) {
    if (!c.operand.isNumber()) c.needed("a number");
    // The precision is clamped to ±300 so that 10^precision stays a finite double. Unless the
    // method is "floor" or "ceil", halves round away from zero: 2.5 gives 3.0.
    const int64_t precision =
        std::clamp<int64_t>(needInteger(c.args.get(0, "precision"), c.what, 0), -300, 300);
    const std::string method = optionalString(c.args.get(1, "method"), c.what);
    const double scale = std::pow(10.0, static_cast<double>(precision));
    const double scaled = c.operand.asDouble() * scale;
    const double r = method == "floor"  ? std::floor(scaled)
                     : method == "ceil" ? std::ceil(scaled)
                                        : std::round(scaled);
    return Value::number(r / scale);
}

// Sorts the [key, value] pairs by key, ignoring case. Keys that compare equal when lowercased keep
// their mapping order.
Value dictSorted(const FilterCall& c) {
    if (!c.operand.isMapping()) c.needed("a mapping");
    Array pairs = callMethod(c.operand, "items", {}, c.budget).asArray();
    std::stable_sort(pairs.begin(), pairs.end(), [](const Value& a, const Value& b) {
        return lowerText(a.asArray()[0].asString()) < lowerText(b.asArray()[0].asString());
    });
    return Value::array(std::move(pairs));
}

// Every filter by name, built once.
const std::unordered_map<std::string_view, Filter>& filters() {
    using C = const FilterCall&;
    // These lambdas capture nothing, so they convert to the plain function pointers that the table
    // stores.
    const Filter length = [](C c) {
        return Value::integer(static_cast<int64_t>(lengthOf(c.operand)));
    };
    const Filter same = [](C c) { return c.operand; };
    // By default, only undefined is replaced. When `boolean` is true, any falsy value is replaced.
    // The replacement defaults to the empty string.
    const Filter fallback = [](C c) {
        const bool boolean = c.args.get(1, "boolean").truthy();
        const bool useDefault = boolean ? !c.operand.truthy() : c.operand.isUndefined();
        return useDefault ? c.args.get(0, "default_value", Value::string("")) : c.operand;
    };
    const Filter end = [](C c) {
        const Array items = c.operand.items(c.budget);
        // first or last of an empty sequence gives undefined.
        if (items.empty()) return Value();
        return c.name == "first" ? items.front() : items.back();
    };
    // A function-local static is built on the first call, and C++ makes that initialisation happen
    // once, even when several threads call at the same time.
    static const std::unordered_map<std::string_view, Filter> table = {
        {"trim",
         [](C c) {
             return Value::string(
                 stripText(c.text(), optionalString(c.args.get(0, "chars"), c.what), true, true));
         }},
        {"tojson",
         [](C c) {
             // A missing or none indent passes -1 to toJson. Any other indent is clamped to
             // 0..1024.
             const Value indent = c.args.get(0, "indent");
             return Value::string(
                 c.operand.toJson(c.budget, indent.isUndefined() || indent.isNone()
                                                ? -1
                                                : static_cast<int>(std::clamp<int64_t>(
                                                      needInteger(indent, c.what, 0), 0, 1024))));
         }},
        {"length", length},
        {"count", length},
        {"list",
         [](C c) {
             Array items = c.operand.items(c.budget);
             c.budget.spendBytes(items.size() * sizeof(Value));
             return Value::array(std::move(items));
         }},
        {"string", [](C c) { return Value::string(c.operand.str(c.budget)); }},
        {"safe", same},
        {"escape", same},
        {"e", same},
        {"upper", [](C c) { return Value::string(upperText(c.text())); }},
        {"lower", [](C c) { return Value::string(lowerText(c.text())); }},
        {"title", [](C c) { return Value::string(titleText(c.text())); }},
        {"capitalize", [](C c) { return Value::string(capitalizeText(c.text())); }},
        {"replace",
         [](C c) {
             return Value::string(replaceText(c.text(), needString(c.args.get(0, "old"), c.what),
                                              needString(c.args.get(1, "new"), c.what),
                                              needInteger(c.args.get(2, "count"), c.what, -1),
                                              c.budget));
         }},
        {"indent",
         [](C c) {
             return Value::string(indentText(c.text(), c.args.get(0, "width", Value::integer(4)),
                                             c.args.get(1, "first").truthy(),
                                             c.args.get(2, "blank").truthy(), c.budget));
         }},
        {"default", fallback},
        {"d", fallback},
        {"first", end},
        {"last", end},
        {"reverse", reversed},
        {"join", joined},
        {"items",
         [](C c) {
             // An undefined operand gives an empty list, so that a loop over the items of an
             // absent mapping runs zero times.
             if (c.operand.isUndefined()) return Value::array({});
             if (!c.operand.isMapping()) c.needed("a mapping");
             return callMethod(c.operand, "items", {}, c.budget);
         }},
        {"map", mapped},
        {"select", [](C c) { return selectItems(c.operand, c.args, false, true, c.budget); }},
        {"reject", [](C c) { return selectItems(c.operand, c.args, false, false, c.budget); }},
        {"selectattr", [](C c) { return selectItems(c.operand, c.args, true, true, c.budget); }},
        {"rejectattr", [](C c) { return selectItems(c.operand, c.args, true, false, c.budget); }},
        {"unique", unique},
        {"sort", ordered},
        {"min", ordered},
        {"max", ordered},
        {"sum", sum},
        {"int", toInteger},
        {"float", toFloat},
        {"abs", absolute},
        {"round", rounded},
        {"dictsort", dictSorted},
    };
    return table;
}

// What a test is given: "operand is name(args)".
struct TestCall {
    const std::string& name;
    const Value& operand;
    const CallArgs& args;
    Budget& budget;
    // Captured when the call is made. It depends on `operand` being declared, and therefore
    // initialised, before it.
    const Value::Kind kind = operand.kind();

    // The value compared with: "x is eq(y)", "x is in(list)".
    Value other() const { return args.get(0, "b"); }
    // odd, even and divisibleby refuse a non-integer operand instead of converting it.
    int64_t integer() const {
        if (kind != Value::Kind::integer)
            throw RenderError("The test '" + name + "' needs an integer.");
        return operand.asInt();
    }
};
using Test = bool (*)(const TestCall&);

// For "x is in(y)": when both are strings, a substring search; when y is a mapping, a lookup of a
// string key, with any other operand giving false; otherwise, equality with any item of y.
bool contains(const TestCall& c) {
    const Value other = c.other();
    if (other.isString() && c.operand.isString()) {
        chargeSearch(c.budget, other.asString(), c.operand.asString());
        return TextSearch(c.operand.asString()).find(other.asString()) != std::string::npos;
    }
    if (other.isMapping())
        return c.operand.isString() && other.asObject().find(c.operand.asString()) != nullptr;
    for (const auto& item : other.items(c.budget))
        if (Value::equal(item, c.operand, c.budget)) return true;
    return false;
}

// Every test by name, built once.
const std::unordered_map<std::string_view, Test>& tests() {
    using C = const TestCall&;
    using K = Value::Kind;
    // Strings and objects count as sequences, but namespace objects do not, although the mapping
    // test accepts them.
    const Test sequence = [](C c) {
        return c.kind == K::array || c.kind == K::object || c.kind == K::string;
    };
    const Test equal = [](C c) { return Value::equal(c.operand, c.other(), c.budget); };
    // lt and gt, and le and ge below, order strings case-sensitively. le is computed as "not other
    // < operand".
    const Test less = [](C c) { return lessThan(c.operand, c.other(), true); };
    const Test greater = [](C c) { return lessThan(c.other(), c.operand, true); };
    static const std::unordered_map<std::string_view, Test> table = {
        {"defined", [](C c) { return c.kind != K::undefined; }},
        {"undefined", [](C c) { return c.kind == K::undefined; }},
        {"none", [](C c) { return c.kind == K::none; }},
        {"boolean", [](C c) { return c.kind == K::boolean; }},
        {"true", [](C c) { return c.kind == K::boolean && c.operand.asBool(); }},
        {"false", [](C c) { return c.kind == K::boolean && !c.operand.asBool(); }},
        {"string", [](C c) { return c.kind == K::string; }},
        {"number", [](C c) { return c.kind == K::integer || c.kind == K::floating; }},
        {"integer", [](C c) { return c.kind == K::integer; }},
        {"float", [](C c) { return c.kind == K::floating; }},
        {"mapping", [](C c) { return c.kind == K::object || c.kind == K::namespaceObject; }},
        {"iterable", sequence},
        {"sequence", sequence},
        {"callable", [](C c) { return c.kind == K::function; }},
        {"lower",
         [](C c) {
             return c.kind == K::string && lowerText(c.operand.asString()) == c.operand.asString();
         }},
        {"upper",
         [](C c) {
             return c.kind == K::string && upperText(c.operand.asString()) == c.operand.asString();
         }},
        {"odd", [](C c) { return c.integer() % 2 != 0; }},
        {"even", [](C c) { return c.integer() % 2 == 0; }},
        {"divisibleby",
         [](C c) {
             // `num` defaults to 1. The case d == -1 is answered without computing n % d, because
             // INT64_MIN % -1 would overflow.
             const int64_t n = c.integer();
             const int64_t d = needInteger(c.args.get(0, "num"), "The test 'divisibleby'", 1);
             if (d == 0) throw RenderError("Division by zero.");
             return d == -1 || n % d == 0;
         }},
        {"eq", equal},
        {"equalto", equal},
        {"sameas", equal},
        {"ne", [](C c) { return !Value::equal(c.operand, c.other(), c.budget); }},
        {"in", contains},
        {"lt", less},
        {"lessthan", less},
        {"le", [](C c) { return !lessThan(c.other(), c.operand, true); }},
        {"gt", greater},
        {"greaterthan", greater},
        {"ge", [](C c) { return !lessThan(c.operand, c.other(), true); }},
    };
    return table;
}

} // namespace

Value applyFilter(const std::string& name, const Value& operand, const CallArgs& args,
                  Budget& budget) {
    const auto& table = filters();
    const auto found = table.find(name);
    if (found == table.end()) throw RenderError("Unknown filter '" + name + "'.");
    // Each call builds a fresh FilterCall that refers to the caller's arguments and budget.
    return found->second(FilterCall{name, operand, args, budget});
}

bool applyTest(const std::string& name, const Value& operand, const CallArgs& args,
               Budget& budget) {
    const auto& table = tests();
    const auto found = table.find(name);
    if (found == table.end()) throw RenderError("Unknown test '" + name + "'.");
    return found->second(TestCall{name, operand, args, budget});
}

namespace {

// What a method is given: "object.name(args)".
struct MethodCall {
    const std::string& name;
    const Value& object;
    const CallArgs& args;
    Budget& budget;
    const std::string what = "The method '" + name + "'";
};
using Method = Value (*)(const MethodCall&);

Value startsOrEndsWith(const MethodCall& c) {
    // The argument is read as `prefix` even for endswith. It may be a list, in which case any
    // matching candidate gives true. An empty affix always matches.
    const std::string& s = c.object.asString();
    const Value affix = c.args.get(0, "prefix");
    Array candidates = affix.kind() == Value::Kind::array ? affix.asArray() : Array{affix};
    for (const auto& candidate : candidates) {
        const std::string& a = needString(candidate, c.what);
        if (a.size() <= s.size() &&
            (c.name == "startswith" ? s.compare(0, a.size(), a) == 0
                                    : s.compare(s.size() - a.size(), a.size(), a) == 0))
            return Value::boolean(true);
    }
    return Value::boolean(false);
}

Value occurrences(const MethodCall& c) {
    const std::string& s = c.object.asString();
    const std::string& sub = needString(c.args.get(0, "sub"), c.what);
    // An empty substring counts as the number of code points plus one: "abc".count("") gives 4.
    if (sub.empty()) return Value::integer(static_cast<int64_t>(decode(s).size()) + 1);
    chargeSearch(c.budget, s, sub);
    const TextSearch search(sub);
    int64_t n = 0;
    // Matches do not overlap: "aaaa".count("aa") gives 2.
    for (size_t at = search.find(s); at != std::string::npos; at = search.find(s, at + sub.size()))
        ++n;
    return Value::integer(n);
}

Value joinedBy(const MethodCall& c) {
    const std::string& s = c.object.asString();
    std::string out;
    bool first = true;
    // Every item must be a string; numbers are refused rather than printed. The output is charged
    // as soon as it outgrows the bytes left.
    for (const auto& item : c.args.get(0, "iterable").items(c.budget)) {
        if (!first) out += s;
        first = false;
        out += needString(item, c.what);
        if (out.size() > c.budget.bytesLeft) c.budget.spendBytes(out.size());
    }
    c.budget.spendBytes(out.size());
    return Value::string(std::move(out));
}

// items, keys and values of a mapping, as lists.
Value entriesOf(const MethodCall& c) {
    // items gives [key, value] pairs in the mapping's order, keys gives the keys, and values gives
    // the values. Three array slots are charged per entry, to cover the pairs of items.
    const auto& entries = c.object.asObject().entries();
    c.budget.spendSteps(static_cast<int64_t>(entries.size()));
    Array out;
    for (const auto& [key, value] : entries) {
        if (c.name == "items")
            out.push_back(Value::array({Value::string(key), value}));
        else
            out.push_back(c.name == "keys" ? Value::string(key) : value);
    }
    c.budget.spendBytes(out.size() * 3 * sizeof(Value));
    return Value::array(std::move(out));
}

// The methods of strings, built once.
const std::unordered_map<std::string_view, Method>& stringMethods() {
    using C = const MethodCall&;
    const Method strip = [](C c) {
        const std::string chars = optionalString(c.args.get(0, "chars"), c.what);
        return Value::string(
            stripText(c.object.asString(), chars, c.name != "rstrip", c.name != "lstrip"));
    };
    static const std::unordered_map<std::string_view, Method> table = {
        {"strip", strip},
        {"lstrip", strip},
        {"rstrip", strip},
        {"split",
         [](C c) {
             return splitText(c.object.asString(), c.args.get(0, "sep"),
                              needInteger(c.args.get(1, "maxsplit"), c.what, -1), c.budget);
         }},
        {"startswith", startsOrEndsWith},
        {"endswith", startsOrEndsWith},
        {"upper", [](C c) { return Value::string(upperText(c.object.asString())); }},
        {"lower", [](C c) { return Value::string(lowerText(c.object.asString())); }},
        {"title", [](C c) { return Value::string(titleText(c.object.asString())); }},
        {"capitalize", [](C c) { return Value::string(capitalizeText(c.object.asString())); }},
        {"replace",
         [](C c) {
             return Value::string(
                 replaceText(c.object.asString(), needString(c.args.get(0, "old"), c.what),
                             needString(c.args.get(1, "new"), c.what),
                             needInteger(c.args.get(2, "count"), c.what, -1), c.budget));
         }},
        {"find",
         [](C c) {
             const std::string& s = c.object.asString();
             const std::string& sub = needString(c.args.get(0, "sub"), c.what);
             chargeSearch(c.budget, s, sub);
             // The byte offset of the match is turned into a code-point index by decoding the text
             // before it, so that positions agree with length. No match gives -1.
             const size_t at = TextSearch(sub).find(s);
             return Value::integer(at == std::string::npos
                                       ? -1
                                       : static_cast<int64_t>(decode(s.substr(0, at)).size()));
         }},
        {"count", occurrences},
        {"join", joinedBy},
    };
    return table;
}

// The methods of mappings, built once.
const std::unordered_map<std::string_view, Method>& mappingMethods() {
    using C = const MethodCall&;
    static const std::unordered_map<std::string_view, Method> table = {
        {"items", entriesOf},
        {"keys", entriesOf},
        {"values", entriesOf},
        {"get",
         [](C c) {
             const Value key = c.args.get(0, "key");
             // A non-string key never matches, so it gives `default`, which is none unless passed.
             const Value* v = key.isString() ? c.object.asObject().find(key.asString()) : nullptr;
             return v ? *v : c.args.get(1, "default", Value::none());
         }},
    };
    return table;
}

} // namespace

Value callMethod(const Value& object, const std::string& name, const CallArgs& args,
                 Budget& budget) {
    // Strings and mappings have method tables. A name not in the table, or any other kind of
    // object, throws with the object's type name.
    const std::unordered_map<std::string_view, Method>* table = nullptr;
    if (object.isString()) table = &stringMethods();
    if (object.isMapping()) table = &mappingMethods();
    if (table != nullptr) {
        const auto found = table->find(name);
        if (found != table->end()) return found->second(MethodCall{name, object, args, budget});
    }
    throw RenderError("Cannot call '" + name + "' on " + object.typeName() + ".");
}

} // namespace haldimere::runtime::jinja
