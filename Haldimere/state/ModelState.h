// The state of the local model that the views show: being fingerprinted, being loaded, ready,
// failed, or not chosen yet. A plain value; two states are equal when their case and payload are.
#pragma once

#include "HaldimereCore/models/SharedModels.h"

#include <optional>
#include <string>

namespace haldimere::desktop {

struct ModelState {
    // The cases in the order the views list them.
    enum class Case { checking, loading, ready, failed, none };

    Case is = Case::none;
    double fraction = 0;             // checking: the fingerprint's fraction done, 0 to 1
    std::string text;                // loading: the model's name; failed: the message shown
    std::optional<ModelCheck> check; // ready: the folder's fingerprint and catalog match

    static ModelState checking(double fraction);
    static ModelState loading(std::string name);
    static ModelState ready(ModelCheck check);
    static ModelState failed(std::string message);
    static ModelState none() { return {}; }

    bool isChecking() const { return is == Case::checking; }
    bool isLoading() const { return is == Case::loading; }
    bool isReady() const { return is == Case::ready; }
    bool isFailed() const { return is == Case::failed; }
    bool isNone() const { return is == Case::none; }

    bool operator==(const ModelState&) const = default;
};

} // namespace haldimere::desktop
