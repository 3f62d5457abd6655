// Runs a piece of a test in a forked child, for things that cannot be undone in the test process
// (the network sandbox), and hands back what the child reported.
#pragma once

#include <functional>
#include <string>

namespace haldimere::testing {

struct ChildResult {
    int exitStatus = -1; // the child's exit code, or -1 when it did not exit normally
    std::string report;  // what `body` returned, or "exception: " and the error's text
};

// Forks, runs `body` in the child, sends its result back through a pipe and waits for the child.
// Call it only while the test process has one thread.
ChildResult runInChild(const std::function<std::string()>& body);

} // namespace haldimere::testing
