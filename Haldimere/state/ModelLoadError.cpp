// The text of a model-loading failure as the user sees it.
#include "Haldimere/state/ModelLoadError.h"

namespace haldimere::desktop {

ModelLoadError::ModelLoadError(Case why) : std::runtime_error(notAModelText), why_(why) {}

std::string ModelLoadError::describe(const std::exception& error) {
    std::string text = error.what();
    // Exact-case search: a text that says UNSUPPORTED only in capitals gets no prefix.
    if (text.find("unsupported") != std::string::npos ||
        text.find("Unsupported") != std::string::npos) {
        return "This model's architecture isn't supported. " + text;
    }
    return text;
}

std::string ModelLoadError::describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return describe(caught);
    } catch (...) {
        return "An unknown error occurred.";
    }
}

} // namespace haldimere::desktop
