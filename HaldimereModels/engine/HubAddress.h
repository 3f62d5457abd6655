// Where release files are fetched from and which addresses a transfer may reach. The real hub
// is reached over HTTPS only; tests put a plain-HTTP server on the loopback address in its
// place, and then nothing but that one server may be reached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace haldimere::downloader {

class HubAddress {
  public:
    // The environment variable through which tests name their loopback server.
    static constexpr std::string_view testVariable = "HALDIMERE_MODELS_TEST_HUB";

    // The real hub, reached over HTTPS.
    HubAddress() = default;

    // A loopback test server: only "http://127.0.0.1:<port>/" or "http://[::1]:<port>/" is
    // accepted; anything else gives nothing.
    static std::optional<HubAddress> loopback(std::string_view base);

    // The loopback server named by the test variable when it is set and acceptable, else the
    // real hub. `refused` is set when the variable was set but not acceptable.
    static HubAddress fromEnvironment(bool* refused = nullptr);

    // The address to fetch for a catalog download address (which always starts with the real
    // hub's base).
    std::string address(const std::string& hubAddress) const;

    // Whether a transfer may go to `url`: any HTTPS address for the real hub; for a test server
    // only addresses on that same server.
    bool permits(const std::string& url) const;

    bool isLoopback() const { return testBase_.has_value(); }

  private:
    std::optional<std::string> testBase_; // "http://127.0.0.1:port/", normalised
};

} // namespace haldimere::downloader
