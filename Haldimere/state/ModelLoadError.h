// The error of a folder that holds no model files, and the text shown for any failure to load a
// model.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace haldimere::desktop {

class ModelLoadError : public std::runtime_error {
  public:
    enum class Case { notAModel };

    explicit ModelLoadError(Case why);
    Case why() const { return why_; }

    static constexpr const char* notAModelText =
        "That folder has no model files (.safetensors and config.json). Choose the folder that "
        "contains them.";

    // The text shown for a loading failure: the error's sentence, prefixed with "This model's
    // architecture isn't supported. " when it mentions "unsupported" or "Unsupported".
    static std::string describe(const std::exception& error);
    static std::string describe(std::exception_ptr error);

  private:
    Case why_;
};

} // namespace haldimere::desktop
