// Hub base address and the rule that keeps transfers on HTTPS (or on the loopback test server).
#include "HaldimereModels/engine/HubAddress.h"

#include "HaldimereCore/models/ModelCatalog.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace haldimere::downloader {
namespace {

// Both port forms are kept: loopback requires a written port, while permits compares the one with
// the default filled in.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;         // the scheme's default port when none is written
    std::string explicitPort; // only the port written in the address
    std::string path;
};

// Empty for a part that is missing or cannot be read; libcurl's allocated copy is freed once
// copied.
std::string part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return {};
    std::string text(value);
    curl_free(value);
    return text;
}

std::optional<UrlParts> parse(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    parts.scheme = part(handle.get(), CURLUPART_SCHEME);
    parts.host = part(handle.get(), CURLUPART_HOST);
    parts.port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parts.explicitPort = part(handle.get(), CURLUPART_PORT);
    parts.path = part(handle.get(), CURLUPART_PATH);
    // User names and passwords in an address have no place in a download.
    if (!part(handle.get(), CURLUPART_USER).empty()) return std::nullopt;
    return parts;
}

} // namespace

std::optional<HubAddress> HubAddress::loopback(std::string_view base) {
    const auto parts = parse(std::string(base));
    if (!parts || parts->scheme != "http" || parts->explicitPort.empty() || parts->path != "/")
        return std::nullopt;
    if (parts->host != "127.0.0.1" && parts->host != "[::1]") return std::nullopt;
    HubAddress hub;
    hub.testBase_ = "http://" + parts->host + ":" + parts->port + "/";
    return hub;
}

HubAddress HubAddress::fromEnvironment(bool* refused) {
    if (refused) *refused = false;
    // An empty value counts as unset. refused becomes true only for a non-empty value that
    // loopback rejects, and the real hub is used then.
    const char* value = std::getenv(std::string(testVariable).c_str());
    if (!value || !*value) return HubAddress();
    if (auto hub = loopback(value)) return *hub;
    if (refused) *refused = true;
    return HubAddress();
}

std::string HubAddress::address(const std::string& hubAddress) const {
    const std::string_view base = ModelCatalog::hubBase;
    // Without a test base, or for an address outside hubBase, the address is returned unchanged;
    // otherwise only the hubBase prefix is swapped for testBase_.
    if (!testBase_ || !hubAddress.starts_with(base)) return hubAddress;
    return *testBase_ + hubAddress.substr(base.size());
}

bool HubAddress::permits(const std::string& url) const {
    const auto parts = parse(url);
    // An unparsable address or one without a host is never permitted.
    if (!parts || parts->host.empty()) return false;
    // For the real hub only the scheme is checked; any HTTPS host passes.
    if (!testBase_) return parts->scheme == "https";
    return "http://" + parts->host + ":" + parts->port + "/" == *testBase_ &&
           parts->scheme == "http";
}

} // namespace haldimere::downloader
