// One question asked about a matter and its outcome, kept in memory for the run of the program.
#pragma once

#include "HaldimereCore/answering/Answerer.h"

#include <optional>
#include <string>

namespace haldimere::desktop {

// Exactly one of three outcomes holds at any time: running (no answer, no error), answered,
// or failed.
struct Turn {
    std::string id;       // a new random UUID for each question, lower case
    std::string question; // as asked, trimmed of white space at both ends
    std::optional<Answer> answer;
    std::string streaming; // the reply so far; views use only whether it is empty
    std::optional<std::string> error;

    bool isRunning() const { return !answer && !error; }
};

} // namespace haldimere::desktop
