// One desktop program per library: a later start is answered by the first (which is asked to
// come forward) or refused with a sentence, never run as a second engine on the same library.
#include "AppModelTesting.h"

#include "Haldimere/app/ProgramInstance.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <sys/stat.h>

using namespace haldimere::desktop;
using namespace haldimere::desktop::testing;
namespace fs = std::filesystem;

namespace {

// Claims on another thread while this one runs the event loop, as a second process would
// while the first one's window is up.
std::unique_ptr<ProgramInstance> claimWhileServing(const fs::path& library,
                                                   const fs::path& runtime) {
    auto later =
        std::async(std::launch::async, [&] { return ProgramInstance::claim(library, runtime); });
    while (later.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return later.get();
}

fs::path privateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    return folder;
}

} // namespace

TEST(ProgramInstance, ALaterStartAsksTheFirstToComeForward) {
    TempFolder scratch;
    const fs::path library = scratch.path() / "Haldimere";
    const fs::path runtime = privateFolder(scratch.path() / "run");
    auto first = ProgramInstance::claim(library, runtime);
    ASSERT_EQ(first->role(), ProgramInstance::Role::first);
    first->serve();
    QSignalSpy forward(first.get(), &ProgramInstance::comeForward);

    auto second = claimWhileServing(library, runtime);
    EXPECT_EQ(second->role(), ProgramInstance::Role::forwarded);
    auto third = claimWhileServing(library, runtime);
    EXPECT_EQ(third->role(), ProgramInstance::Role::forwarded);
    EXPECT_EQ(forward.count(), 2);

    // Another library is another program's; and once the first ends, the next start is first.
    EXPECT_EQ(ProgramInstance::claim(scratch.path() / "Other", runtime)->role(),
              ProgramInstance::Role::first);
    first.reset();
    EXPECT_EQ(ProgramInstance::claim(library, runtime)->role(), ProgramInstance::Role::first);
}

TEST(ProgramInstance, AHolderThatDoesNotAnswerRefusesTheLaterStart) {
    TempFolder scratch;
    const fs::path library = scratch.path() / "Haldimere";
    const fs::path runtime = privateFolder(scratch.path() / "run");
    struct Case {
        const char* what;
        std::optional<fs::path> firstRuntime, laterRuntime;
    };
    const Case cases[] = {
        {"the first could not listen", std::nullopt, runtime},
        {"the later start has no runtime folder", runtime, std::nullopt},
        {"the first listens but never answers", runtime, runtime}, // no event loop runs here
    };
    for (const Case& c : cases) {
        auto first = ProgramInstance::claim(library, c.firstRuntime);
        first->serve();
        try {
            ProgramInstance::claim(library, c.laterRuntime);
            ADD_FAILURE() << c.what << ": a second program ran on the library";
        } catch (const InstanceError& error) {
            EXPECT_NE(std::string(error.what()).find("already open"), std::string::npos) << c.what;
        }
    }
}

TEST(ProgramInstance, AnUnusableLibraryIsRefused) {
    TempFolder scratch;
    const fs::path blocked = scratch.path() / "file";
    writeFile(blocked, "not a folder");
    EXPECT_THROW(ProgramInstance::claim(blocked / "Haldimere", std::nullopt), InstanceError);
}

TEST(ProgramInstance, SocketPathsAreShortStableAndPerLibrary) {
    const fs::path runtime = "/run/user/1000";
    const fs::path a = ProgramInstance::socketPath("/home/ada/.local/share/Haldimere", runtime);
    EXPECT_EQ(a, ProgramInstance::socketPath("/home/ada/.local/share/./Haldimere", runtime));
    EXPECT_NE(a, ProgramInstance::socketPath("/home/bob/.local/share/Haldimere", runtime));
    EXPECT_EQ(a.parent_path(), runtime);
    // A Unix socket's path must fit in 108 bytes, however long the library's path is.
    const fs::path deep = "/home/" + std::string(300, 'x') + "/Haldimere";
    EXPECT_LT(ProgramInstance::socketPath(deep, "/tmp/haldimere-1000").string().size(), 108u);
}

TEST(ProgramInstance, TheRuntimeFolderMustBePrivate) {
    TempFolder scratch;
    const fs::path open = scratch.path() / "open";
    fs::create_directories(open);
    ::chmod(open.c_str(), 0777);
    const fs::path own = privateFolder(scratch.path() / "own");
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    struct Case {
        std::string value;
        bool taken;
    };
    for (const Case& c : {Case{own.string(), true}, Case{open.string(), false},
                          Case{"relative/run", false}, Case{"", false}}) {
        ::setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
        const auto folder = ProgramInstance::runtimeFolder();
        ASSERT_TRUE(folder) << c.value; // the fallback under /tmp
        EXPECT_EQ(*folder == fs::path(c.value), c.taken) << c.value;
        struct stat info {};
        ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 077, 0u) << *folder;
    }
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}
