// The values a chat template computes with: the JSON the caller passes in, plus undefined,
// namespaces and built-in functions, with the truthiness, equality and printing templates expect.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ModelRuntime/Cancellation.h"

namespace haldimere::runtime::jinja {

// A failure while rendering; the interpreter adds the template line before the user sees it.
class RenderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Value;
using Array = std::vector<Value>;

// What one render may spend, so that no template can run or grow without end: bytes of text,
// lists and output it creates, and steps (loop iterations, elements walked or compared).
struct Budget {
    size_t bytesLeft = size_t{64} << 20;
    int64_t stepsLeft = 1'000'000;

    void spendBytes(size_t n) {
        if (n > bytesLeft) throw RenderError("The template produces too much text.");
        bytesLeft -= n;
    }
    void spendSteps(int64_t n) {
        if (n > stepsLeft) throw RenderError("The template takes too many steps.");
        stepsLeft -= n;
        // A render nobody waits for stops here, a few thousand steps at most after the request.
        if ((sinceStopCheck += n) >= 4096) {
            sinceStopCheck = 0;
            throwIfCancelled();
        }
    }
    int64_t sinceStopCheck = 0;
};

// A mapping that keeps its keys in insertion order, as the JSON it usually comes from.
class Object {
  public:
    const Value* find(std::string_view key) const;
    void set(const std::string& key, Value value);
    const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
    void clear();

  private:
    std::vector<std::pair<std::string, Value>> entries_;
};

enum class Builtin { raiseException, strftimeNow, namespaceObject, range };

class Value {
  public:
    enum class Kind {
        undefined,
        none,
        boolean,
        integer,
        floating,
        string,
        array,
        object,
        namespaceObject,
        function
    };

    Value() = default; // undefined
    static Value none();
    static Value boolean(bool b);
    static Value integer(int64_t i);
    static Value number(double d);
    static Value string(std::string s);
    // Containers nested deeper than maxValueDepth are refused when they are built.
    static Value array(Array items);
    static Value object(Object entries);
    static Value namespaceObject(std::shared_ptr<Object> attributes);
    static Value function(Builtin builtin);
    static Value fromJson(const nlohmann::ordered_json& json);

    Kind kind() const;
    bool isUndefined() const { return kind() == Kind::undefined; }
    bool isNone() const { return kind() == Kind::none; }
    bool isString() const { return kind() == Kind::string; }
    bool isNumber() const { return kind() == Kind::integer || kind() == Kind::floating; }
    bool isMapping() const { return kind() == Kind::object || kind() == Kind::namespaceObject; }

    bool asBool() const { return std::get<bool>(data_); }
    int64_t asInt() const { return std::get<int64_t>(data_); }
    double asDouble() const; // integers and floats
    const std::string& asString() const { return *std::get<StringPtr>(data_); }
    const Array& asArray() const { return std::get<ArrayPtr>(data_)->items; }
    const Object& asObject() const; // dicts and namespaces
    const std::shared_ptr<Object>& namespacePointer() const {
        return std::get<NamespacePtr>(data_).attributes;
    }
    Object& namespaceAttributes() const { return *std::get<NamespacePtr>(data_).attributes; }
    Builtin asFunction() const { return std::get<Builtin>(data_); }

    bool truthy() const;
    // How many containers deep this value is (0 for scalars and namespaces).
    int depth() const;
    // What {{ value }} prints: undefined and none print nothing, containers print as JSON.
    std::string str(Budget& budget) const;
    // JSON text as the templates' tojson gives it: non-ASCII kept, keys in insertion order,
    // ", " and ": " separators, or one item per line when indent >= 0.
    std::string toJson(Budget& budget, int indent = -1) const;
    // The elements a for loop or a filter walks: array items, object keys, string characters.
    Array items(Budget& budget) const;
    const char* typeName() const;

    // Python's equality: numbers by value, containers item by item, namespaces by identity.
    static bool equal(const Value& a, const Value& b, Budget& budget);

  private:
    using StringPtr = std::shared_ptr<const std::string>;
    struct ArrayBox {
        Array items;
        int depth;
    };
    struct ObjectBox {
        Object object;
        int depth;
    };
    using ArrayPtr = std::shared_ptr<const ArrayBox>;
    using ObjectPtr = std::shared_ptr<const ObjectBox>;
    struct NamespacePtr {
        std::shared_ptr<Object> attributes;
    };
    struct Undefined {};

    std::variant<Undefined, std::nullptr_t, bool, int64_t, double, StringPtr, ArrayPtr, ObjectPtr,
                 NamespacePtr, Builtin>
        data_;
};

// Values nested deeper than this are refused, so printing and comparing cannot exhaust the stack.
inline constexpr int maxValueDepth = 256;

// Python's repr of a float: shortest round trip, always with a point or an exponent.
std::string formatFloat(double d);
// Code points of UTF-8 text (invalid bytes count as one each).
std::vector<std::string> splitCodePoints(std::string_view text);

} // namespace haldimere::runtime::jinja
