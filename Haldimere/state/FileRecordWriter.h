// The record writer of a program without the launch broker: it writes the chosen file itself.
#pragma once

#include "Haldimere/state/RecordWriter.h"

namespace haldimere::desktop {

class FileRecordWriter : public RecordWriter {
  public:
    // Writes through a temporary file that replaces `path` only when complete, so an earlier
    // record stays intact when a write fails half-way.
    void write(const std::filesystem::path& path, const std::string& bytes) override;
};

} // namespace haldimere::desktop
