// libcurl transfer of one release file. The multi interface is polled in short steps so that a
// cancellation ends the transfer within a tenth of a second, whatever the connection is doing.
// Redirects are followed here rather than by libcurl so that every hop is checked against the
// hub's address rule before it is contacted.
#include "HaldimereModels/engine/FileFetcher.h"

#include "HaldimereModels/engine/DownloadError.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace haldimere::downloader {
namespace {

// Upper bound on each curl_multi_poll wait in run, so a set cancellation flag is seen within about
// this long plus one perform step.
constexpr int pollMilliseconds = 100;

// curl_global_init is not thread-safe, so call_once makes libcurl's global setup happen only once,
// whichever thread calls first; its result is not checked.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by readHeader and writeBody for one hop. `easy` lets both read the current status.
// `written` counts body bytes of a 200 answer. wrongSize and writeErrno record why a callback
// returned 0, so run can tell size and disk failures from network ones.
struct WriteTarget {
    CURL* easy = nullptr;
    int fd = -1;
    std::int64_t expected = 0;
    std::int64_t written = 0;
    int writeErrno = 0;
    bool wrongSize = false;
    const std::function<void(std::int64_t)>* onWrite = nullptr;
};

// Status of the latest response on the handle, or 0 before one has arrived.
long statusOf(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Called once per header line; the empty line ends the headers, before any of the body.
std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
    // Only the blank line ending a 200 answer's headers is acted on, so redirect and error headers
    // pass through. Example: with expected 1000, a Content-Length of 1200 sets wrongSize and
    // returns 0; a length of 1000 or none lets the body through.
    auto& target = *static_cast<WriteTarget*>(user);
    const std::size_t length = size * count;
    const bool lastLine = (length == 2 && data[0] == '\r') || (length == 1 && data[0] == '\n');
    if (!lastLine || statusOf(target.easy) != 200) return length;
    curl_off_t announced = -1;
    curl_easy_getinfo(target.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // An answer without a length is bounded while it is written instead.
    if (announced >= 0 && announced != target.expected) {
        target.wrongSize = true;
        return 0; // makes libcurl stop before the body
    }
    return length;
}

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& target = *static_cast<WriteTarget*>(user);
    const std::size_t length = size * count;
    // Only a 200 answer is the file; redirect and error pages are read and dropped.
    if (statusOf(target.easy) != 200) return length;
    // Example: with expected 1000 and written 900, a 200-byte chunk exceeds the 100 left, so
    // wrongSize is set and none of the chunk is written; the part file never grows past expected.
    if (static_cast<std::int64_t>(length) > target.expected - target.written) {
        target.wrongSize = true;
        return 0;
    }
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop repeats until the whole chunk is on
    // disk; EINTR retries the same remainder.
    while (done < length) {
        const ssize_t wrote = ::write(target.fd, data + done, length - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            target.writeErrno = errno;
            return 0; // makes libcurl stop with CURLE_WRITE_ERROR
        }
        done += static_cast<std::size_t>(wrote);
    }
    // written advances only after the whole chunk is written, so onWrite never reports bytes that
    // are not in the file.
    target.written += static_cast<std::int64_t>(length);
    if (*target.onWrite) (*target.onWrite)(target.written);
    return length;
}

// Statuses whose Location run follows; any other non-200 status is returned to the caller.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ENOSPC and EDQUOT share the disk-full sentence; any other errno is shown with its strerror text.
std::string writeFailure(int error) {
    if (error == ENOSPC || error == EDQUOT)
        return "The disk is full, so the download stopped. Free some space and try again.";
    return std::string("The download couldn't be saved: ") + std::strerror(error) + ".";
}

// Each group of curl codes gets one fixed sentence. Other codes use libcurl's error buffer when it
// holds text, else curl_easy_strerror, with a full stop added when missing.
std::string transferFailure(CURLcode code, const char* detail) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return "Couldn't reach the download server. Check the internet connection and try again.";
    // Also the ending of a transfer that stayed under the low-speed limit set in run.
    case CURLE_OPERATION_TIMEDOUT:
        return "The download server stopped responding. Try again later.";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "The connection to the download server was lost. Try again.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
        return "The download server's identity couldn't be verified, so nothing was downloaded.";
    default:
        break;
    }
    std::string text = "The download failed: ";
    text += (detail && *detail) ? detail : curl_easy_strerror(code);
    if (!text.ends_with('.')) text += '.';
    return text;
}

} // namespace

// Keeps the part file descriptor without owning it; nothing here closes it.
FileFetcher::FileFetcher(int dest, std::int64_t expectedBytes,
                         std::function<void(std::int64_t)> onWrite)
    : dest_(dest), expectedBytes_(expectedBytes), onWrite_(std::move(onWrite)) {}

int FileFetcher::run(const std::string& address, const HubAddress& hub,
                     const TransferLimits& limits, const std::atomic<bool>& cancelled) {
    initialiseCurl();
    // One multi and one easy handle serve every hop and are freed by unique_ptr on any return or
    // throw.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                &curl_multi_cleanup);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!multi || !easy) throw TransferError("The download couldn't be started.");

    std::string url = address;
    // Each pass is one request, and hop 0 is the given address. permits is checked first, so a
    // forbidden address gets its own message. With maxRedirects 10, hops 0 to 10 run, so ten
    // redirects are followed and the eleventh throws.
    for (int hop = 0;; ++hop) {
        if (!hub.permits(url))
            throw TransferError("The download server sent the file to an address that isn't "
                                "secure, so it wasn't fetched.");
        if (hop > limits.maxRedirects)
            throw TransferError("The download server redirected too many times. Try again later.");
        // write stores at the descriptor's position, so each hop empties the file and rewinds it;
        // the body then always starts at byte 0.
        if (::ftruncate(dest_, 0) != 0 || ::lseek(dest_, 0, SEEK_SET) != 0)
            throw TransferError(writeFailure(errno));

        // A fresh target per hop resets the count and failure flags. The callbacks hold its
        // address, and the transfer ends before this scope does.
        WriteTarget target{easy.get(), dest_, expectedBytes_, 0, 0, false, &onWrite_};
        char detail[CURL_ERROR_SIZE] = {};
        CURL* handle = easy.get();
        // Clears the previous hop's options before they are all set again.
        curl_easy_reset(handle);
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Plain HTTP only ever reaches a loopback test server (the address rule above).
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, hub.isLoopback() ? "http" : "https");
        // A 3xx answer ends the transfer here, so the loop can check the next address with permits
        // before contacting it.
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        // Keeps libcurl from using signals for its timeouts, as needed on a worker thread.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(limits.connectTimeout.count()));
        // A transfer slower than lowSpeedBytes per second for lowSpeedTime seconds ends with
        // CURLE_OPERATION_TIMEDOUT.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(limits.lowSpeedTime.count()));
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "HaldimereModels/" HALDIMERE_VERSION);
        // Larger receive buffer: fewer, bigger writeBody calls, each at most 512 KiB.
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024L);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &writeBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &target);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &readHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &target);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
        // A test server on the loopback address is never reached through a proxy; for the real
        // hub libcurl reads https_proxy and no_proxy itself.
        if (hub.isLoopback()) curl_easy_setopt(handle, CURLOPT_PROXY, "");

        curl_multi_add_handle(multi.get(), handle);
        CURLcode result = CURLE_OK;
        bool finished = false;
        // Each turn checks cancellation, drives the transfer and collects its completion. On every
        // throw the handle is removed first, so the multi handle no longer refers to it when both
        // are freed.
        while (!finished) {
            if (cancelled.load()) {
                curl_multi_remove_handle(multi.get(), handle);
                throw InstallCancelled();
            }
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                curl_multi_remove_handle(multi.get(), handle);
                throw TransferError("The download failed inside the transfer library.");
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    finished = true;
                }
            }
            // Returns early on socket activity, else after pollMilliseconds, so the cancel check
            // runs again.
            if (!finished) curl_multi_poll(multi.get(), nullptr, 0, pollMilliseconds, nullptr);
        }
        curl_multi_remove_handle(multi.get(), handle);

        // A callback's return of 0 also surfaces as CURLE_WRITE_ERROR, so the size and disk causes
        // are checked before the generic transfer text.
        if (target.wrongSize) throw WrongSize();
        if (result == CURLE_WRITE_ERROR && target.writeErrno != 0)
            throw TransferError(writeFailure(target.writeErrno));
        if (result != CURLE_OK) throw TransferError(transferFailure(result, detail));

        const long status = statusOf(handle);
        char* location = nullptr;
        // The absolute address libcurl would have followed, given even with following off; null
        // without a Location. A redirect status without one is returned as a status.
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        if (isRedirect(status) && location) {
            url = location;
            continue;
        }
        // Any other status, 200 included, goes to the caller; only a 200 body was written.
        return static_cast<int>(status);
    }
}

} // namespace haldimere::downloader
