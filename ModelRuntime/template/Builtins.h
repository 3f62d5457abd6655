// The filters, tests and methods templates call: "x | trim", "x is defined", "s.startswith(p)".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ModelRuntime/template/Value.h"

namespace haldimere::runtime::jinja {

struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;

    // The argument given at `index` or by `name`, else `fallback`.
    Value get(size_t index, std::string_view name, Value fallback = {}) const;
};

// Each throws RenderError for an unknown name or arguments of the wrong kind.
Value applyFilter(const std::string& name, const Value& operand, const CallArgs& args,
                  Budget& budget);
bool applyTest(const std::string& name, const Value& operand, const CallArgs& args, Budget& budget);
Value callMethod(const Value& object, const std::string& name, const CallArgs& args,
                 Budget& budget);

// String helpers shared by filters and methods. `chars` empty means white space.
std::string stripText(const std::string& text, const std::string& chars, bool left, bool right);
std::string upperText(const std::string& text);
std::string lowerText(const std::string& text);
std::string titleText(const std::string& text);
std::string capitalizeText(const std::string& text);
std::string replaceText(const std::string& text, const std::string& from, const std::string& to,
                        int64_t count, Budget& budget);

} // namespace haldimere::runtime::jinja
