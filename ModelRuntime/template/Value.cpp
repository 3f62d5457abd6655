// Values of the template engine: construction from JSON, truthiness, equality and printing.
#include "ModelRuntime/template/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace haldimere::runtime::jinja {

// A linear scan in insertion order, so a lookup costs the number of entries. Keys stay unique only
// while every write goes through set().
const Value* Object::find(std::string_view key) const {
    for (const auto& [k, v] : entries_)
        if (k == key) return &v;
    return nullptr;
}

void Object::clear() {
    entries_.clear();
}

// An existing key is overwritten in place and keeps its position, and a new key goes at the end.
// This keeps the order that toJson and items() show.
void Object::set(const std::string& key, Value value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(key, std::move(value));
}

Value Value::none() {
    Value v;
    v.data_ = nullptr;
    return v;
}
Value Value::boolean(bool b) {
    Value v;
    v.data_ = b;
    return v;
}
Value Value::integer(int64_t i) {
    Value v;
    v.data_ = i;
    return v;
}
Value Value::number(double d) {
    Value v;
    v.data_ = d;
    return v;
}
Value Value::string(std::string s) {
    Value v;
    // The text sits behind a shared pointer to const, so copying a Value copies the pointer and
    // not the characters.
    v.data_ = std::make_shared<const std::string>(std::move(s));
    return v;
}
namespace {
// A container's depth is one more than its deepest child's. An array holding one array of scalars
// has inner 1 and gets depth 2. A depth above maxValueDepth throws before the box is built.
int nestedDepth(int innerDepth) {
    if (innerDepth + 1 > maxValueDepth) throw RenderError("A value is nested too deeply.");
    return innerDepth + 1;
}
} // namespace

// Only the children's stored depths are read, so building costs one pass over the items and not a
// walk of the whole tree.
Value Value::array(Array items) {
    int inner = 0;
    for (const auto& item : items)
        inner = std::max(inner, item.depth());
    Value v;
    v.data_ = std::make_shared<const ArrayBox>(ArrayBox{std::move(items), nestedDepth(inner)});
    return v;
}
Value Value::object(Object entries) {
    int inner = 0;
    for (const auto& [key, item] : entries.entries())
        inner = std::max(inner, item.depth());
    Value v;
    v.data_ = std::make_shared<const ObjectBox>(ObjectBox{std::move(entries), nestedDepth(inner)});
    return v;
}
// A namespace shares a mutable Object and stores no depth, and depth() reports 0 for it. Its
// contents can therefore grow after it is built without any check.
Value Value::namespaceObject(std::shared_ptr<Object> attributes) {
    Value v;
    v.data_ = NamespacePtr{std::move(attributes)};
    return v;
}
Value Value::function(Builtin builtin) {
    Value v;
    v.data_ = builtin;
    return v;
}

namespace {

// depth is 0 for the top-level document and grows by one at each array or object. The input limit
// is therefore applied during conversion, before Value::array or Value::object apply theirs.
Value fromJsonAt(const nlohmann::ordered_json& json, int depth) {
    if (depth > maxValueDepth) throw RenderError("The template input is nested too deeply.");
    switch (json.type()) {
    case nlohmann::json::value_t::null:
        return Value::none();
    case nlohmann::json::value_t::boolean:
        return Value::boolean(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return Value::integer(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        const auto u = json.get<uint64_t>();
        // Unsigned values that do not fit int64_t become doubles and are rounded:
        // 18446744073709551615 becomes 18446744073709551616.0.
        if (u > static_cast<uint64_t>(INT64_MAX)) return Value::number(static_cast<double>(u));
        return Value::integer(static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
        return Value::number(json.get<double>());
    case nlohmann::json::value_t::string:
        return Value::string(json.get<std::string>());
    case nlohmann::json::value_t::array: {
        Array items;
        items.reserve(json.size());
        for (const auto& item : json)
            items.push_back(fromJsonAt(item, depth + 1));
        return Value::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
        Object object;
        // items() visits keys in ordered_json's stored order, so the Object keeps the key order of
        // the input.
        for (const auto& [key, item] : json.items())
            object.set(key, fromJsonAt(item, depth + 1));
        return Value::object(std::move(object));
    }
    default:
        return Value(); // binary and discarded values have no template meaning
    }
}

// Only compares the text built so far with the bytes left and spends nothing. toJson charges the
// finished string once.
void checkSize(const std::string& out, const Budget& budget) {
    if (out.size() > budget.bytesLeft) throw RenderError("The template produces too much text.");
}

void appendJsonString(std::string& out, const std::string& s) {
    out += '"';
    for (const unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// A negative indent gives single-line output. Otherwise each item goes on its own line, indented
// by indent times its nesting level in spaces.
void appendJson(std::string& out, const Value& v, int indent, int depth, Budget& budget) {
    // Namespaces can hold themselves, so depth is checked here as well as when values are built.
    if (depth > maxValueDepth)
        throw RenderError("A value is nested too deeply to convert to JSON.");
    // One step per value visited bounds the work of the conversion. The size check runs before
    // each value, so runaway output stops partway through.
    budget.spendSteps(1);
    checkSize(out, budget);
    const auto newline = [&](int level) {
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
    };
    switch (v.kind()) {
    case Value::Kind::undefined:
        throw RenderError("An undefined value cannot be converted to JSON.");
    case Value::Kind::function:
        throw RenderError("A function cannot be converted to JSON.");
    case Value::Kind::none:
        out += "null";
        break;
    case Value::Kind::boolean:
        out += v.asBool() ? "true" : "false";
        break;
    case Value::Kind::integer:
        out += std::to_string(v.asInt());
        break;
    case Value::Kind::floating: {
        const double d = v.asDouble();
        // Non-finite floats are written as the bare tokens NaN, Infinity and -Infinity, as
        // Python's json module writes them, rather than through formatFloat's nan and inf.
        out += std::isnan(d)   ? "NaN"
               : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity")
                               : formatFloat(d);
        break;
    }
    case Value::Kind::string:
        appendJsonString(out, v.asString());
        break;
    case Value::Kind::array: {
        const Array& items = v.asArray();
        if (items.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            // Traced with indent 2, [1, 2] becomes "[", then "\n  1", then ",\n  2", then "\n]".
            // With a negative indent it becomes "[1, 2]".
            if (i > 0) out += indent < 0 ? ", " : ",";
            newline(depth + 1);
            appendJson(out, items[i], indent, depth + 1, budget);
        }
        newline(depth);
        out += ']';
        break;
    }
    case Value::Kind::object:
    // A namespace prints as an object of its current attributes, through the same Object as a
    // dict.
    case Value::Kind::namespaceObject: {
        const auto& entries = v.asObject().entries();
        if (entries.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) out += indent < 0 ? ", " : ",";
            newline(depth + 1);
            appendJsonString(out, entries[i].first);
            out += ": ";
            appendJson(out, entries[i].second, indent, depth + 1, budget);
        }
        newline(depth);
        out += '}';
        break;
    }
    }
}

bool equalAt(const Value& a, const Value& b, int depth, Budget& budget) {
    if (depth > maxValueDepth) throw RenderError("Values are nested too deeply to compare.");
    budget.spendSteps(1);
    // Any two numbers compare by value, so integer 1 equals float 1.0. Two integers compare
    // exactly, without going through double. Booleans are a kind of their own, so true is not
    // equal to 1 here.
    if (a.isNumber() && b.isNumber()) {
        if (a.kind() == Value::Kind::integer && b.kind() == Value::Kind::integer)
            return a.asInt() == b.asInt();
        return a.asDouble() == b.asDouble();
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case Value::Kind::undefined:
    case Value::Kind::none:
        return true;
    case Value::Kind::boolean:
        return a.asBool() == b.asBool();
    case Value::Kind::string:
        return a.asString() == b.asString();
    case Value::Kind::array: {
        const Array &x = a.asArray(), &y = b.asArray();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!equalAt(x[i], y[i], depth + 1, budget)) return false;
        return true;
    }
    case Value::Kind::object: {
        // Key order is ignored. The sizes must match and every key of a must be found in b with an
        // equal value, so {"x":1,"y":2} equals {"y":2,"x":1}.
        const auto &x = a.asObject().entries(), &y = b.asObject().entries();
        if (x.size() != y.size()) return false;
        for (const auto& [key, value] : x) {
            const Value* other = b.asObject().find(key);
            if (!other || !equalAt(value, *other, depth + 1, budget)) return false;
        }
        return true;
    }
    case Value::Kind::namespaceObject:
        // Identity, not contents: two namespaces are equal only when they share the same Object.
        return &a.namespaceAttributes() == &b.namespaceAttributes();
    case Value::Kind::function:
        return a.asFunction() == b.asFunction();
    default:
        return false;
    }
}

} // namespace

Value Value::fromJson(const nlohmann::ordered_json& json) {
    return fromJsonAt(json, 0);
}

Value::Kind Value::kind() const {
    // The Kind enumerators must follow the variant's alternatives in the same order, because the
    // kind is taken straight from the variant's index.
    return static_cast<Kind>(data_.index());
}

double Value::asDouble() const {
    // Integers are converted to double. Any kind other than integer or float makes std::get throw
    // std::bad_variant_access.
    if (const auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
    return std::get<double>(data_);
}

const Object& Value::asObject() const {
    // A namespace gives its shared, mutable attributes. A dict gives the Object inside its const
    // box.
    if (const auto* ns = std::get_if<NamespacePtr>(&data_)) return *ns->attributes;
    return std::get<ObjectPtr>(data_)->object;
}

int Value::depth() const {
    if (const auto* a = std::get_if<ArrayPtr>(&data_)) return (*a)->depth;
    if (const auto* o = std::get_if<ObjectPtr>(&data_)) return (*o)->depth;
    // Scalars and namespaces are 0, even when a namespace's attributes hold containers.
    return 0;
}

// Python's rules apply: zero, an empty string, an empty list and an empty mapping are false. A
// namespace or a function is always true, even when empty.
bool Value::truthy() const {
    switch (kind()) {
    case Kind::undefined:
    case Kind::none:
        return false;
    case Kind::boolean:
        return asBool();
    case Kind::integer:
        return asInt() != 0;
    case Kind::floating:
        return asDouble() != 0.0;
    case Kind::string:
        return !asString().empty();
    case Kind::array:
        return !asArray().empty();
    case Kind::object:
        return !asObject().entries().empty();
    case Kind::namespaceObject:
    case Kind::function:
        return true;
    }
    return false;
}

std::string Value::str(Budget& budget) const {
    switch (kind()) {
    case Kind::undefined:
    case Kind::none:
    case Kind::function:
        return {};
    case Kind::boolean:
        return asBool() ? "true" : "false";
    case Kind::integer:
        return std::to_string(asInt());
    case Kind::floating:
        return formatFloat(asDouble());
    case Kind::string:
        return asString();
    default:
        // Lists and mappings are printed as JSON and charged to the budget, while scalars are
        // printed without any charge.
        return toJson(budget);
    }
}

std::string Value::toJson(Budget& budget, int indent) const {
    std::string out;
    appendJson(out, *this, indent, 0, budget);
    // The output is charged to the byte budget only once it is complete. checkSize in appendJson
    // has already limited its growth against the same budget.
    budget.spendBytes(out.size());
    return out;
}

Array Value::items(Budget& budget) const {
    switch (kind()) {
    case Kind::undefined:
        return {};
    case Kind::array:
        budget.spendSteps(static_cast<int64_t>(asArray().size()));
        // Returns a copy of the list, charged one step per element.
        return asArray();
    case Kind::object: {
        budget.spendSteps(static_cast<int64_t>(asObject().entries().size()));
        Array keys;
        for (const auto& [key, value] : asObject().entries())
            keys.push_back(Value::string(key));
        return keys;
    }
    case Kind::string: {
        // The charge is one step per byte, not per character, so "héllo" costs 6 steps and yields
        // 5 one-character strings.
        budget.spendSteps(static_cast<int64_t>(asString().size()));
        Array chars;
        for (auto& c : splitCodePoints(asString()))
            chars.push_back(Value::string(std::move(c)));
        return chars;
    }
    default:
        throw RenderError(std::string("Cannot iterate over ") + typeName() + ".");
    }
}

const char* Value::typeName() const {
    switch (kind()) {
    case Kind::undefined:
        return "an undefined value";
    case Kind::none:
        return "none";
    case Kind::boolean:
        return "a boolean";
    case Kind::integer:
        return "an integer";
    case Kind::floating:
        return "a float";
    case Kind::string:
        return "a string";
    case Kind::array:
        return "a list";
    case Kind::object:
        return "a mapping";
    case Kind::namespaceObject:
        return "a namespace";
    case Kind::function:
        return "a function";
    }
    return "a value";
}

bool Value::equal(const Value& a, const Value& b, Budget& budget) {
    return equalAt(a, b, 0, budget);
}

// The shortest round-trip scientific form comes from to_chars, the sign and the point are stripped
// to leave the digits, and the point is then placed by the exponent. Tracing 1234.5: the form is
// "1.2345e+03", the exponent is 3 and the digits are "12345", so whole is 4 and the result is
// "1234.5".
std::string formatFloat(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string sci(buf, result.ptr);
    const size_t e = sci.find('e');
    // stoi accepts the signed exponent text such as "+03" or "-04".
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    bool negative = false;
    for (size_t i = 0; i < e; ++i) {
        if (sci[i] == '-')
            negative = true;
        else if (sci[i] != '.')
            digits += sci[i];
    }
    std::string out = negative ? "-" : "";
    // Exponents from -4 to 15 print in positional form, as repr does. 0.0001 gives "0.0001", while
    // 1e16 falls through and gives "1e+16".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto whole = static_cast<size_t>(exponent) + 1;
            // When there are fewer digits than whole places, zeros pad the number and ".0" marks
            // it as a float: 100.0 has the digits "1" and whole 3, giving "100.0".
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, whole);
                out += '.';
                out.append(digits, whole, std::string::npos);
            }
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    char exp[16];
    // The exponent always has a sign and at least two digits, so 1e-5 gives "1e-05".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

std::vector<std::string> splitCodePoints(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The UTF-8 lead byte gives the length of the sequence. A stray continuation byte or an
        // invalid lead byte counts as a single byte.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 1;
        // A sequence cut off by the end of the text, or one with a byte that is not a continuation
        // byte, counts as one byte. The next byte then starts a fresh attempt.
        if (i + len > text.size()) len = 1;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        out.emplace_back(text.substr(i, len));
        i += len;
    }
    return out;
}

} // namespace haldimere::runtime::jinja
