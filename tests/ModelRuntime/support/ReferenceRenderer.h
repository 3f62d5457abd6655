// Renders chat templates with the outside reference engine (tests/reference/render.js under
// Node.js), so tests can compare the project's engine with it byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldimere::test {

struct ReferenceRender {
    std::optional<std::string> output; // absent when the reference failed
    std::string error;
};

// One result per context, in order. Throws std::runtime_error when Node.js cannot be run.
std::vector<ReferenceRender> renderWithReference(const std::string& templateSource,
                                                 const nlohmann::ordered_json& contexts);

} // namespace haldimere::test
