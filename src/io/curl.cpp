// The libcurl transport: a v1 table that follows redirects and buffers the body up to a hard cap, and an
// extension table that follows nothing and streams headers and body to the caller's callbacks.
#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpio.h"

using kpio::fail_with;

namespace {

pthread_mutex_t g_cl = PTHREAD_MUTEX_INITIALIZER; // guards g_inited
int g_inited;                              // 1 once curl_global_init succeeded; never cleaned up

// The v1 body stops one byte past 16 MiB: that byte tells the fetch engine the page was too long.
constexpr size_t kBodyCap = kpbase::k_page_max;

// Whole-exchange limit of both paths unless the caller gives one.
constexpr long kDefaultTimeoutMs = kpbase::k_request_ms;

// libcurl writes at most CURL_ERROR_SIZE bytes into the error buffer.
constexpr size_t kErrSize = 256;
static_assert(CURL_ERROR_SIZE <= kErrSize, "error buffer too small for libcurl");

// Body of one v1 transfer.
struct sink {
    kpaspnet_buf b;
    int over; // 1 when the body reached kBodyCap + 1 and the sink ended the transfer
};

// One extension request in flight.
struct xfer {
    const korvalin_http_request *rq;
    kpaspnet_buf hdr; // headers of the current response: name NUL value NUL, in arrival order
    long status;      // from the last status line seen, 0 before any
    int delivered;    // 1 once the headers went to the caller (or that step was passed)
    int stopped;      // 1 once a caller callback asked to stop
};

// Owns an easy handle and a header list for the length of one call.
struct easy_guard {
    CURL *h = nullptr;
    curl_slist *list = nullptr;
    ~easy_guard()
    {
        curl_slist_free_all(list);
        if (h)
            curl_easy_cleanup(h);
    }
};

// libcurl's own words for a failed transfer: its error buffer, else the code's generic text.
int fail_curl(char **out_err, const char *errbuf, CURLcode rc)
{
    return fail_with(out_err, errbuf[0] ? errbuf : curl_easy_strerror(rc));
}

int curl_ready()
{
    pthread_mutex_lock(&g_cl);
    if (!g_inited && curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK)
        g_inited = 1;
    int ok = g_inited;
    pthread_mutex_unlock(&g_cl);
    return ok;
}

// A fresh easy handle in g once libcurl is initialised: 0, or -1 with *out_err set.
int open_easy(easy_guard *g, char **out_err)
{
    if (!curl_ready())
        return fail_with(out_err, "curl_global_init failed");
    g->h = curl_easy_init();
    if (!g->h)
        return fail_with(out_err, "curl_easy_init failed");
    return 0;
}

void set_protocols(CURL *h)
{
#if LIBCURL_VERSION_NUM >= 0x075500
    // Same set as the CURLPROTO_HTTP | CURLPROTO_HTTPS mask, in the form that newer libcurl wants.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

// Options of both paths: a connection within 15 s, abandon a transfer that moves less than 1 byte per
// second for 60 s, no signals (callers' threads), and nothing but http and https.
void common_opts(CURL *h, char *err)
{
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    set_protocols(h);
}

/***  v1 path  ***/

size_t sink_write(char *d, size_t sz, size_t nm, void *ud)
{
    sink *s = (sink *)ud;
    size_t n = sz * nm;
    if (s->b.n + n <= kBodyCap)
        return kpaspnet_buf_add(&s->b, d, n) == 0 ? n : 0;
    // Keep exactly one byte beyond the cap, then end the transfer (0 makes libcurl stop).
    if (kpaspnet_buf_add(&s->b, d, kBodyCap + 1 - s->b.n) == 0)
        s->over = 1;
    return 0;
}

// One v1 transfer; body NULL for GET. 0 with *out_body (malloc'd, NUL-terminated) and *http_code, or
// -1 with *out_err (malloc'd, may be NULL).
int io_do(const char *url, const char *body, const char *ctype, char **out_body, long *http_code,
          char **out_err)
{
    *out_body = nullptr;
    *out_err = nullptr;
    *http_code = 0;
    if (!url)
        return fail_with(out_err, "null url");
    easy_guard g;
    if (open_easy(&g, out_err) != 0)
        return -1;

    sink s = {};
    char err[kErrSize] = {};
    common_opts(g.h, err);
    curl_easy_setopt(g.h, CURLOPT_URL, url);
    curl_easy_setopt(g.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(g.h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(g.h, CURLOPT_TIMEOUT_MS, kDefaultTimeoutMs);
    curl_easy_setopt(g.h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(g.h, CURLOPT_USERAGENT, kpbase::k_user_agent);
    curl_easy_setopt(g.h, CURLOPT_WRITEFUNCTION, sink_write);
    curl_easy_setopt(g.h, CURLOPT_WRITEDATA, &s);
    if (body) {
        char line[256];
        snprintf(line, sizeof line, "Content-Type: %s", ctype ? ctype : "application/x-www-form-urlencoded");
        g.list = curl_slist_append(nullptr, line);
        if (!g.list)
            return fail_with(out_err, "out of memory");
        curl_easy_setopt(g.h, CURLOPT_HTTPHEADER, g.list);
        curl_easy_setopt(g.h, CURLOPT_POSTFIELDS, body);
    }

    CURLcode rc = curl_easy_perform(g.h);
    long code = 0;
    if (curl_easy_getinfo(g.h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        code = 0;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s.over)) {
        kpaspnet_buf_free(&s.b);
        return fail_curl(out_err, err, rc);
    }
    if (kpaspnet_buf_add(&s.b, "", 0) != 0) {
        kpaspnet_buf_free(&s.b);
        return fail_with(out_err, "out of memory");
    }
    *out_body = s.b.p;
    *http_code = code;
    return 0;
}

int io_get(void *, const char *url, char **out_body, long *http_code, char **out_err)
{
    return io_do(url, nullptr, nullptr, out_body, http_code, out_err);
}

int io_post(void *, const char *url, const char *body, const char *content_type, char **out_body,
            long *http_code, char **out_err)
{
    return io_do(url, body ? body : "", content_type, out_body, http_code, out_err);
}

/***  Extension path  ***/

// Status line "HTTP/x.y NNN ...": the number after the first space, 0 without one.
long status_of(const char *d, size_t n)
{
    const char *sp = (const char *)memchr(d, ' ', n);
    if (!sp)
        return 0;
    char num[16];
    size_t k = 0;
    for (const char *p = sp + 1; p < d + n && k + 1 < sizeof num; p++)
        num[k++] = *p;
    num[k] = '\0';
    return strtol(num, nullptr, 10);
}

// One raw header line with its line end. Lines of an interim or earlier response are dropped when the
// next status line arrives, so only the final response's headers reach the caller.
size_t on_hdr(char *d, size_t sz, size_t nm, void *ud)
{
    xfer *x = (xfer *)ud;
    size_t n = sz * nm;
    if (n > 4 && memcmp(d, "HTTP/", 5) == 0) {
        x->hdr.n = 0;
        x->status = status_of(d, n);
        return n;
    }
    kpbase::span name, value;
    if (!kpio::header_split(d, n, &name, &value))
        return n;
    size_t before = x->hdr.n;
    if (kpaspnet_buf_add(&x->hdr, name.s, name.n) || kpaspnet_buf_add(&x->hdr, "", 1) ||
        kpaspnet_buf_add(&x->hdr, value.s, value.n) || kpaspnet_buf_add(&x->hdr, "", 1)) {
        x->hdr.n = before;
        return 0;
    }
    return n;
}

// Hands ":status" and the collected headers to the caller, once. 1 when the caller asked to stop.
int flush_headers(xfer *x)
{
    if (x->delivered)
        return x->stopped;
    x->delivered = 1;
    const korvalin_http_request *rq = x->rq;
    if (!rq->on_header)
        return 0;
    char st[16];
    snprintf(st, sizeof st, "%ld", x->status);
    if (rq->on_header(rq->user, ":status", st) != 0) {
        x->stopped = 1;
        return 1;
    }
    for (size_t i = 0; i < x->hdr.n;) {
        const char *name = x->hdr.p + i;
        const char *value = name + strlen(name) + 1;
        i = (size_t)(value - x->hdr.p) + strlen(value) + 1;
        if (rq->on_header(rq->user, name, value) != 0) {
            x->stopped = 1;
            return 1;
        }
    }
    return 0;
}

size_t on_data(char *d, size_t sz, size_t nm, void *ud)
{
    xfer *x = (xfer *)ud;
    size_t n = sz * nm;
    if (flush_headers(x))
        return 0;
    const korvalin_http_request *rq = x->rq;
    if (rq->on_body && rq->on_body(rq->user, d, n) != 0) {
        x->stopped = 1;
        return 0;
    }
    return n;
}

// Request headers into the list; *ranged = 1 when one of them is a "Range:" line. 0, or -1 out of memory.
int add_headers(const korvalin_http_request *rq, curl_slist **list, int *ranged)
{
    for (size_t i = 0; i < rq->header_count; i++) {
        const char *line = rq->headers[i];
        if (!line)
            continue;
        if (strncmp(line, "Range:", 6) == 0)
            *ranged = 1;
        curl_slist *l = curl_slist_append(*list, line);
        if (!l)
            return -1;
        *list = l;
    }
    return 0;
}

void set_method_and_body(CURL *h, const korvalin_http_request *rq)
{
    if (strcmp(rq->method, "GET") == 0)
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    else if (strcmp(rq->method, "HEAD") == 0)
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq->method);
    if (rq->body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, rq->body);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)rq->body_len);
    }
}

int curl_request(void *, const korvalin_http_request *rq, long *http_code, char **out_err)
{
    *http_code = 0;
    *out_err = nullptr;
    if (!rq || rq->struct_size < sizeof(korvalin_http_request) || !rq->method || !rq->url ||
        (rq->header_count && !rq->headers))
        return fail_with(out_err, "bad request");
    easy_guard g;
    if (open_easy(&g, out_err) != 0)
        return -1;

    xfer x = {};
    x.rq = rq;
    int ranged = 0;
    if (add_headers(rq, &g.list, &ranged) != 0)
        return fail_with(out_err, "out of memory");

    char err[kErrSize] = {};
    common_opts(g.h, err);
    curl_easy_setopt(g.h, CURLOPT_URL, rq->url);
    curl_easy_setopt(g.h, CURLOPT_HTTPHEADER, g.list);
    curl_easy_setopt(g.h, CURLOPT_HEADERFUNCTION, on_hdr);
    curl_easy_setopt(g.h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(g.h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(g.h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(g.h, CURLOPT_FOLLOWLOCATION, 0L);
    // A range request asks for the identity encoding, so Content-Range and Content-Length count the
    // bytes of the resource itself.
    if (!ranged)
        curl_easy_setopt(g.h, CURLOPT_ACCEPT_ENCODING, "");
    // Without a limit of the caller's the two minutes of the v1 path apply: a server that keeps sending
    // one byte a second is not "too slow" and would otherwise hold the call for as long as it likes.
    curl_easy_setopt(g.h, CURLOPT_TIMEOUT_MS, rq->timeout_ms > 0 ? rq->timeout_ms : kDefaultTimeoutMs);
    if (rq->username) {
        curl_easy_setopt(g.h, CURLOPT_USERNAME, rq->username);
        curl_easy_setopt(g.h, CURLOPT_PASSWORD, rq->password ? rq->password : "");
        curl_easy_setopt(g.h, CURLOPT_HTTPAUTH, (long)(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    set_method_and_body(g.h, rq);

    CURLcode rc = curl_easy_perform(g.h);
    int result;
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.stopped)) {
        long code = 0;
        if (curl_easy_getinfo(g.h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && x.status == 0)
            x.status = code;
        // Nothing of the body arrived (HEAD, empty body, a bare 3xx): the headers go out now.
        flush_headers(&x);
        *http_code = x.status;
        result = 0;
    } else {
        result = fail_curl(out_err, err, rc);
    }
    kpaspnet_buf_free(&x.hdr);
    return result;
}

void curl_free_buf(void *, void *p) { free(p); }

const korvalin_io g_curl_io = {nullptr, io_get, io_post, curl_free_buf};
const korvalin_http g_curl_http = {32, 1, nullptr, curl_request, curl_free_buf};

} // namespace

const korvalin_io *kpaspnet_io_curl(void) { return &g_curl_io; }
const korvalin_http *kpaspnet_http_curl(void) { return &g_curl_http; }
