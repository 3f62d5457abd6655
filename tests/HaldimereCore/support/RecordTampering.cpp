// Single-field changes of a record's JSON, walked over every member it has.
#include "RecordTampering.h"

#include "HaldimereCore/records/SessionRecord.h"

#include <functional>

namespace haldimere::testing {

namespace {

using nlohmann::json;
using Pointer = json::json_pointer;

// Every change is made to a fresh copy of root, so each Tampering differs from the exported record
// at one spot only. The value is the node under the pointer at.
void walk(const json& root, const json& value, const Pointer& at, std::vector<Tampering>& out) {
    auto add = [&](const std::string& how, const std::function<void(json&)>& change) {
        json changed = root;
        change(changed);
        out.push_back({at.to_string() + " " + how, std::move(changed)});
    };
    if (value.is_object()) {
        for (const auto& [key, child] : value.items())
            walk(root, child, at / key, out);
    } else if (value.is_array()) {
        // Appends a copy of the first element, or an empty object when the list is empty, before
        // walking into each element.
        add("lengthened",
            [&](json& doc) { doc[at].push_back(value.empty() ? json::object() : value[0]); });
        for (std::size_t i = 0; i < value.size(); ++i)
            walk(root, value[i], at / i, out);
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        for (std::size_t i = 0; i < text.size(); ++i) {
            add("character " + std::to_string(i), [&](json& doc) {
                std::string changed = text;
                // Any character becomes 'A' and 'A' becomes 'B', so the text always changes. For
                // example, "Ab" gives "Bb" at 0 and "AA" at 1.
                changed[i] = changed[i] == 'A' ? 'B' : 'A';
                doc[at] = changed;
            });
        }
        add("lengthened", [&](json& doc) { doc[at] = text + " "; });
    } else if (value.is_boolean()) {
        add("flipped", [&](json& doc) { doc[at] = !value.get<bool>(); });
    } else if (value.is_number_integer()) {
        // Floating-point numbers and nulls get no value change; like every other non-root node,
        // they are only removed.
        add("plus one", [&](json& doc) { doc[at] = value.get<std::int64_t>() + 1; });
    }
    // The root itself is never removed.
    if (at.empty()) return;
    add("removed", [&](json& doc) {
        // Array elements are erased by index, so the pointer's last token, such as "2", is
        // converted with stoul. Object members are erased by key.
        json& parent = doc[at.parent_pointer()];
        if (parent.is_array())
            parent.erase(std::stoul(at.back()));
        else
            parent.erase(at.back());
    });
}

} // namespace

std::vector<Tampering> everySingleChange(const json& exported) {
    std::vector<Tampering> out;
    walk(exported, exported, Pointer(), out);
    return out;
}

bool stillVerifies(const json& changed) {
    try {
        return SessionRecord::fromJSON(changed.dump()).verifySignature();
    } catch (const SessionRecordError&) {
        return false; // no longer a record at all
    }
}

} // namespace haldimere::testing
