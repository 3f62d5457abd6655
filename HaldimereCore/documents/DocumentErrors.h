// The errors of document reading: a file the program cannot take, as the user is told, and the
// readers' verdict that some bytes are not a document of their format.
#pragma once

#include <stdexcept>
#include <string>

namespace haldimere {

// A file that cannot be read; what() is the sentence shown to the user, naming the file.
class IngestError : public std::runtime_error {
  public:
    enum class Case { unsupported, noTextLayer, unreadable };

    IngestError(Case why, std::string fileName);

    Case why() const { return why_; }
    const std::string& fileName() const { return fileName_; }
    std::string errorDescription() const { return what(); }

    bool operator==(const IngestError& other) const {
        return why_ == other.why_ && fileName_ == other.fileName_;
    }

  private:
    Case why_;
    std::string fileName_;
};

// Bytes that are not a document a format reader (Word, RTF) can take; Ingest turns it into an
// IngestError naming the file.
class DocumentFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace haldimere
