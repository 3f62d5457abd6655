// A launcher that starts "haldimere-models", installed beside the running program, as a detached
// process. It serves only where the desktop program is not sandboxed yet: a sandboxed process's
// children inherit its network filter, so the sandboxed program uses the launch broker instead.
#pragma once

#include "Haldimere/state/ModelsLauncher.h"

#include <filesystem>

namespace haldimere::desktop {

class DetachedModelsLauncher : public ModelsLauncher {
  public:
    // `program` is the downloader to start; by default "haldimere-models" in the folder of the
    // running program.
    explicit DetachedModelsLauncher(std::filesystem::path program = {});

    void open(const std::string& url, Completion completion) override;

  private:
    std::filesystem::path program_;
};

} // namespace haldimere::desktop
