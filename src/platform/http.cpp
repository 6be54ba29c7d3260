#include "platform/http.hpp"
#include "platform/guarded.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace platform::http {
namespace {

// libcurl's own memory: it writes the request head (the bearer token, the
// session id) and a small body into buffers of its own, and would give them
// back to the heap as they are. Every block it frees or outgrows is wiped
// first (the whole block as the allocator sized it).
void wipe_block(void* p) {
    if (p) explicit_bzero(p, malloc_usable_size(p));
}
void curl_free_wiped(void* p) {
    wipe_block(p);
    free(p);
}
void* curl_realloc_wiped(void* p, size_t size) {
    if (!p) return malloc(size);
    const size_t held = malloc_usable_size(p);
    if (size != 0 && size <= held) return p;  // fits where it is
    void* grown = size != 0 ? malloc(size) : nullptr;
    if (size != 0 && !grown) return nullptr;  // the old block stays the caller's
    if (grown) memcpy(grown, p, held);
    curl_free_wiped(p);
    return grown;
}

void ensure_global_init() {
    // curl_global_init is not thread-safe itself; run it exactly once before
    // the first handle. (Were libcurl set up already by someone else in this
    // process, it would keep its plain functions; only this file uses it.)
    static const CURLcode rc =
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, malloc, curl_free_wiped, curl_realloc_wiped, strdup, calloc);
    (void)rc;
}

std::mutex g_transport_mutex;
std::shared_ptr<Transport> g_override;

struct Transfer {
    const Request* request = nullptr;
    Response* response = nullptr;
    CURL* handle = nullptr;
    bool started = false;
    bool too_large = false;
    bool sink_declined = false;
    size_t received = 0;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (!t->started) {
        t->started = true;
        if (t->request->on_start) {
            long status = 0;
            curl_off_t length = -1;
            curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            std::optional<uint64_t> announced;
            if (length >= 0) announced = static_cast<uint64_t>(length);
            if (!t->request->on_start(status, announced)) {
                t->sink_declined = true;
                return 0;
            }
        }
    }
    if (t->received + n > t->request->max_body) {
        t->too_large = true;
        return 0;  // aborts with CURLE_WRITE_ERROR
    }
    t->received += n;
    if (t->request->sink) {
        if (!t->request->sink(data, n)) {
            t->sink_declined = true;
            return 0;
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear();  // a new response (e.g. after 100 Continue)
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    t->response->headers.emplace_back(std::move(name), line.substr(v));
    return n;
}

Error classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Error::timeout;
        case CURLE_FILESIZE_EXCEEDED:
            return Error::too_large;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
            return Error::tls;
        default:
            return Error::transport;
    }
}

// The pinned anchor: the text up to the end of its first certificate block.
// That is the certificate whose fingerprint the user confirmed; a second
// block in the same text (a local CA file may carry a chain) is never
// trusted.
std::string_view first_certificate(std::string_view pem) {
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    size_t at = pem.find(end);
    return at == std::string_view::npos ? pem : pem.substr(0, at + end.size());
}

class CurlTransport final : public Transport {
public:
    Result perform(const TlsConfig& tls, const Request& request) override {
        Result result;
        if (auto refusal = request_refusal(tls, request)) {
            result.error = Error::invalid_request;
            result.detail = *refusal;
            return result;
        }
        ensure_global_init();
        CURL* h = curl_easy_init();
        if (!h) {
            result.error = Error::transport;
            result.detail = "no handle";
            return result;
        }
        Transfer transfer{&request, &result.response, h};
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = nullptr;
        // Header lines carry the bearer token and the session id: every copy
        // made here is wiped before it is freed.
        for (const auto& [name, value] : request.headers) {
            std::string line;
            line.reserve(name.size() + 2 + value.size());
            line.append(name).append(": ").append(value);
            headers = curl_slist_append(headers, line.c_str());
            explicit_bzero(line.data(), line.size());
        }
        // libcurl would add "Expect: 100-continue" to larger bodies; the
        // connector answers at once, so skip the round trip.
        headers = curl_slist_append(headers, "Expect:");

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(h, CURLOPT_PROXY, "");  // ignores *_proxy variables
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, request.timeout_ms));
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, tls.trust == Trust::plain_local ? "http" : "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "");
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        // A body announced above the cap is refused before any of it is read
        // (a caller with on_start sees the announcement and decides itself).
        if (!request.on_start)
            curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
        if (request.connect_timeout_ms > 0)
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(request.connect_timeout_ms, request.timeout_ms));
        if (tls.trust == Trust::pinned) {
            std::string_view anchor = first_certificate(tls.ca_pem);
            curl_blob blob{const_cast<char*>(anchor.data()), anchor.size(), CURL_BLOB_COPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        }
        if (request.method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        CURLcode code = curl_easy_perform(h);
        if (code == CURLE_OK) {
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.response.status);
        } else if (transfer.too_large) {
            result.error = Error::too_large;
        } else if (transfer.sink_declined) {
            result.error = Error::aborted;
        } else {
            result.error = classify(code);
            result.detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
        }
        if (!result.ok()) result.response = Response{};
        for (curl_slist* h = headers; h; h = h->next) explicit_bzero(h->data, strlen(h->data));
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        return result;
    }
};

bool has_control_or_space(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(),
                       [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
            return v;
    return std::nullopt;
}

std::optional<std::string> request_refusal(const TlsConfig& tls, const Request& request) {
    if (request.method != "GET" && request.method != "POST") return "method not allowed";
    if (has_control_or_space(request.url)) return "address not allowed";
    for (const auto& [n, v] : request.headers)
        if (n.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
            return "header not allowed";
    if (tls.trust == Trust::plain_local) {
        const std::string_view origin = kPlainLocalOrigin;
        std::string_view url = request.url;
        if (url.substr(0, origin.size()) != origin) return "plain HTTP only to the local connector";
        std::string_view rest = url.substr(origin.size());
        if (!rest.empty() && rest.front() != '/') return "plain HTTP only to the local connector";
        return std::nullopt;
    }
    if (request.url.rfind("https://", 0) != 0) return "HTTPS required";
    if (tls.trust == Trust::pinned && tls.ca_pem.empty()) return "no trust anchor";
    return std::nullopt;
}

Transport& curl_transport() {
    static CurlTransport transport;
    return transport;
}

Result perform(const TlsConfig& tls, const Request& request) {
    std::shared_ptr<Transport> fake;
    {
        std::lock_guard<std::mutex> lock(g_transport_mutex);
        fake = g_override;
    }
    if (fake) return fake->perform(tls, request);
    return curl_transport().perform(tls, request);
}

ScopedTransport::ScopedTransport(std::shared_ptr<Transport> fake) {
    std::lock_guard<std::mutex> lock(g_transport_mutex);
    previous_ = std::move(g_override);
    g_override = std::move(fake);
}

ScopedTransport::~ScopedTransport() {
    std::lock_guard<std::mutex> lock(g_transport_mutex);
    g_override = std::move(previous_);
}

namespace {
// The last text that passed. The stored connection is checked on every
// request and its CA rarely changes, while OpenSSL's decode of one
// certificate (its key and curve included) costs more than the rest of the
// request's own preparation. The answer is a function of the text alone,
// and a CA is no secret, so an unchanged text need not be decoded again.
Guarded<std::string> g_valid_pem;
}  // namespace

bool pem_certificates_valid(std::string_view pem) {
    if (pem.empty() || pem.size() > 1024 * 1024) return false;
    if (g_valid_pem.with([&](std::string& last) { return pem == last; }).value_or(false)) return true;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return false;
    int count = 0;
    bool ok = true;
    while (true) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert) {
            unsigned long err = ERR_peek_last_error();
            // Running out of PEM blocks ends the loop; anything else is a
            // broken certificate block.
            if (!(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) ok = false;
            ERR_clear_error();
            break;
        }
        X509_free(cert);
        ++count;
    }
    BIO_free(bio);
    if (!ok || count == 0) return false;
    // A poisoned lock only costs the next request its decode again.
    g_valid_pem.with([&](std::string& last) { last.assign(pem); });
    return true;
}

}  // namespace platform::http
