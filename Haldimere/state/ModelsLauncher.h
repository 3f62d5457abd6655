// How the desktop program asks for the downloader to be started with an install request. The
// program's entry gives AppModel the real launcher (the launch broker); tests give a double.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace haldimere::desktop {

class ModelsLauncher {
  public:
    // Called once with no reason on success, or with the sentence that says why the downloader
    // could not be started. May be called on any thread, before or after open() returns.
    using Completion = std::function<void(const std::optional<std::string>& failure)>;

    virtual ~ModelsLauncher() = default;

    // Starts Haldimere Models with `url` ("haldimere-models://get/" and an identifier) and
    // returns without waiting for it.
    virtual void open(const std::string& url, Completion completion) = 0;
};

} // namespace haldimere::desktop
