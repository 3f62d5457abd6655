// The record writer of the sandboxed program: the launch broker, outside the sandbox, writes the
// record to the file the person chose, if that file is one it may write (see RecordFile).
#pragma once

#include "Haldimere/app/LaunchBroker.h"
#include "Haldimere/state/RecordWriter.h"

#include <memory>

namespace haldimere::desktop {

class BrokerRecordWriter : public RecordWriter {
  public:
    explicit BrokerRecordWriter(std::shared_ptr<LaunchBroker> broker);

    void checkPlace(const std::filesystem::path& path) override;
    void write(const std::filesystem::path& path, const std::string& bytes) override;

  private:
    std::shared_ptr<LaunchBroker> broker_;
};

} // namespace haldimere::desktop
