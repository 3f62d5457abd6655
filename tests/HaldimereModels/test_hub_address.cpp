// Which addresses a transfer may reach: HTTPS anywhere for the real hub, and only the named
// loopback server when tests put one in its place.
#include "HaldimereModels/engine/HubAddress.h"

#include "FakeRelease.h"

#include <gtest/gtest.h>

namespace haldimere::downloader {
namespace {

TEST(HubAddressTest, OnlyLoopbackPlainHttpServersAreAcceptedAsTestHubs) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:8080/", true},
        {"http://[::1]:8080/", true},
        {"http://127.0.0.1/", false}, // no port given
        {"http://localhost:8080/", false},
        {"http://10.0.0.1:8080/", false},
        {"http://127.0.0.2:8080/", false},
        {"https://127.0.0.1:8080/", false},
        {"http://127.0.0.1:8080/prefix/", false},
        {"http://user@127.0.0.1:8080/", false},
        {"http://huggingface.co:80/", false},
        {"not an address", false},
        {"", false},
    };
    // has_value() is checked because loopback() returns an empty optional when it refuses.
    for (const auto& [text, accepted] : cases)
        EXPECT_EQ(HubAddress::loopback(text).has_value(), accepted) << text;
}

TEST(HubAddressTest, RealHubPermitsHttpsOnlyAndTestHubOnlyItself) {
    const HubAddress real;
    const auto test = *HubAddress::loopback("http://127.0.0.1:4242/");
    struct Case {
        std::string url;
        bool real;
        bool test;
    };
    const std::vector<Case> cases = {
        {"https://huggingface.co/a/resolve/main/x.json", true, false},
        {"https://cdn-lfs.example.org/blob", true, false},
        {"http://huggingface.co/a/resolve/main/x.json", false, false},
        {"http://127.0.0.1:4242/a/resolve/main/x.json", false, true},
        {"http://127.0.0.1:4243/a", false, false},
        {"http://localhost:4242/a", false, false},
        {"https://127.0.0.1:4242/a", true, false},
        {"ftp://huggingface.co/a", false, false},
        {"file:///etc/passwd", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(real.permits(c.url), c.real) << c.url;
        EXPECT_EQ(test.permits(c.url), c.test) << c.url;
    }
}

TEST(HubAddressTest, TestHubTakesThePlaceOfTheRealBase) {
    const auto test = *HubAddress::loopback("http://127.0.0.1:4242/");
    // The real hub's base is replaced by the loopback base and the rest of the path is kept.
    EXPECT_EQ(test.address("https://huggingface.co/o/r/resolve/main/config.json"),
              "http://127.0.0.1:4242/o/r/resolve/main/config.json");
    EXPECT_EQ(HubAddress().address("https://huggingface.co/o/r/resolve/main/config.json"),
              "https://huggingface.co/o/r/resolve/main/config.json");

    bool refused = false;
    {
        // A non-loopback value in the test variable is refused: the result is not a loopback hub
        // and `refused` is set. The scoped variable is restored when the block ends.
        testing::ScopedEnvironment hub(std::string(HubAddress::testVariable),
                                       "http://192.168.1.5:80/");
        EXPECT_FALSE(HubAddress::fromEnvironment(&refused).isLoopback());
        EXPECT_TRUE(refused);
    }
    testing::ScopedEnvironment hub(std::string(HubAddress::testVariable), "http://127.0.0.1:4242/");
    EXPECT_TRUE(HubAddress::fromEnvironment(&refused).isLoopback());
    // `refused` was true from the block above, so this shows that fromEnvironment writes false as
    // well as true.
    EXPECT_FALSE(refused);
}

} // namespace
} // namespace haldimere::downloader
