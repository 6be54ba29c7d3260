#include "updater/fetch.hpp"

#include <curl/curl.h>

#include <algorithm>

namespace updater {
namespace {

void ensure_global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

struct Transfer {
    CURL* handle = nullptr;
    const FetchRequest* request = nullptr;
    FetchResult* result = nullptr;
    bool started = false;
    bool non_success = false;  // a status outside 200-299: its body is not wanted
    bool too_large = false;
    bool declined = false;
    std::optional<uint64_t> total;
    uint64_t received = 0;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (!t->started) {
        t->started = true;
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            t->non_success = true;
            return 0;
        }
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            t->total = static_cast<uint64_t>(length);
        if (t->total && *t->total > t->request->max_body) {
            t->too_large = true;
            return 0;
        }
    }
    if (t->received + n > t->request->max_body) {
        t->too_large = true;
        return 0;
    }
    t->received += n;
    if (t->request->sink) {
        if (!t->request->sink(std::string_view(data, n), t->total)) {
            t->declined = true;
            return 0;
        }
    } else {
        t->result->body.append(data, n);
    }
    return n;
}

FetchError classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return FetchError::timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return FetchError::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return FetchError::tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return FetchError::refused;
        default:
            return FetchError::transport;
    }
}

FetchResult perform(const std::optional<std::string>& ca_pem, const FetchRequest& request) {
    FetchResult result;
    if (request.url.rfind("https://", 0) != 0 ||
        std::any_of(request.url.begin(), request.url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        result.error = FetchError::refused;
        return result;
    }
    ensure_global_init();
    CURL* h = curl_easy_init();
    if (!h) {
        result.error = FetchError::transport;
        return result;
    }
    Transfer t;
    t.handle = h;
    t.request = &request;
    t.result = &result;
    curl_slist* headers = nullptr;
    if (!request.accept.empty()) headers = curl_slist_append(headers, ("Accept: " + request.accept).c_str());

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // ignores every *_proxy variable
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, request.timeout_ms));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (ca_pem) {
        // Debian's libcurl also reads the system store unless both are unset.
        curl_blob blob{const_cast<char*>(ca_pem->data()), ca_pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    }

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK || t.non_success) {
        result.status = status;
    } else if (t.too_large) {
        result.error = FetchError::too_large;
    } else if (t.declined) {
        result.error = FetchError::aborted;
    } else {
        result.error = classify(code);
    }
    if (!result.ok() || result.status < 200 || result.status > 299) result.body.clear();
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return result;
}

}  // namespace

Fetch system_fetch() {
    return [](const FetchRequest& r) { return perform(std::nullopt, r); };
}

Fetch pinned_fetch(std::string ca_pem) {
    return [ca = std::move(ca_pem)](const FetchRequest& r) { return perform(ca, r); };
}

}  // namespace updater
