// The scripted in-memory transport: answers from routes the caller sets up, counts what was asked.
// The v1 GET follows scripted redirects itself (at most 5, never using a Location's userinfo, the
// caller's credentials only within their origin); the extension request follows none and
// streams ":status", the headers and the body in pieces, like the libcurl transport.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpio.h"
#include "kprch.h"

using namespace kpbase;
using kpio::fail_with;

namespace {

// One scripted URL. All strings are private copies owned by the table.
struct route {
    char *url;           // key, compared byte for byte with the requested URL
    long code;           // status to answer with
    char *headers;       // "Name: value" lines split at LF (CR tolerated), or NULL
    char *body;          // NULL: the route fails at transport level
    char *err;           // transport error text of a failing route, NULL for the default
    unsigned long calls; // requests that reached this route, every redirect hop included
    char *last_range;    // Range value of the last extension request, or NULL
    int last_auth;       // 1 when the last request carried credentials
};

pthread_mutex_t g_fl = PTHREAD_MUTEX_INITIALIZER; // guards everything below
route *g_r;                                       // routes in order of creation
int g_n;                                          // routes in use
int g_cap;                                        // routes allocated: 16 at first, doubled when full
unsigned long g_total;                            // requests of any kind since the last reset
char *g_lastreq;                                  // text last returned by fake_last_request

constexpr const char *k_not_found_page = "<html><body><h1>404 Not Found</h1></body></html>";
constexpr const char *k_default_err = "fake: transport failure";
constexpr size_t k_piece = 4096; // body pieces handed to on_body

struct fl_guard {
    fl_guard() { pthread_mutex_lock(&g_fl); }
    ~fl_guard() { pthread_mutex_unlock(&g_fl); }
    fl_guard(const fl_guard &) = delete;
    fl_guard &operator=(const fl_guard &) = delete;
};

// Frees a malloc'd pointer at scope end unless released.
struct owned {
    char *p = nullptr;
    ~owned() { free(p); }
    char *release()
    {
        char *r = p;
        p = nullptr;
        return r;
    }
};

// A failing route's own text, or the default one when the route has none or its copy fails.
int fail_route(char **out_err, const char *err)
{
    *out_err = kpaspnet_strdup(err ? err : k_default_err);
    if (!*out_err)
        *out_err = kpaspnet_strdup(k_default_err);
    return -1;
}

route *find(const char *url)
{
    for (int i = 0; i < g_n; i++)
        if (strcmp(g_r[i].url, url) == 0)
            return &g_r[i];
    return nullptr;
}

// The route for url, created at the end when new (all fields zero). An existing route keeps its place,
// code and counters and loses its answer. NULL when memory runs out; the table is then unchanged.
route *upsert(const char *url)
{
    route *r = find(url);
    if (r) {
        free(r->headers);
        free(r->body);
        free(r->err);
        r->headers = r->body = r->err = nullptr;
        return r;
    }
    if (g_n == g_cap) {
        int cap = g_cap ? g_cap * 2 : 16;
        route *p = (route *)realloc(g_r, (size_t)cap * sizeof(route));
        if (!p)
            return nullptr;
        g_r = p;
        g_cap = cap;
    }
    char *key = kpaspnet_strdup(url);
    if (!key)
        return nullptr;
    r = &g_r[g_n++];
    *r = route{};
    r->url = key;
    return r;
}

// Value span of the first header line "name: value" (name in any case) in an LF-separated text. False
// when no line matches.
bool hdr_get(const char *headers, const char *name, const char **v, size_t *vn)
{
    for (const char *s = headers; *s;) {
        const char *e = strchr(s, '\n');
        if (!e)
            e = s + strlen(s);
        span hn, hv;
        if (kpio::header_split(s, (size_t)(e - s), &hn, &hv) && ci_eqn(hn.s, hn.n, name)) {
            *v = hv.s;
            *vn = hv.n;
            return true;
        }
        s = *e ? e + 1 : e;
    }
    return false;
}

char *copy_n(const char *s, size_t n)
{
    char *d = (char *)malloc(n + 1);
    if (d) {
        memcpy(d, s, n);
        d[n] = '\0';
    }
    return d;
}

// Copy of url without its userinfo; *auth = 1 when there was some. NULL when memory runs out.
char *strip_userinfo(const char *url, int *auth)
{
    *auth = 0;
    uparts u;
    uparse(url, &u);
    const char *at = u.auth.has ? (const char *)memrchr(u.auth.s, '@', u.auth.n) : nullptr;
    if (!at)
        return kpaspnet_strdup(url);
    *auth = 1;
    size_t head = (size_t)(u.auth.s - url), tail = strlen(at + 1);
    char *d = (char *)malloc(head + tail + 1);
    if (d) {
        memcpy(d, url, head);
        memcpy(d + head, at + 1, tail + 1);
    }
    return d;
}

// Counts a request that reached r and notes its range (NULL for none) and credentials. False when the
// copy of the range could not be made.
bool note_request(route *r, const char *range, int auth)
{
    r->calls++;
    free(r->last_range);
    r->last_range = range ? kpaspnet_strdup(range) : nullptr;
    r->last_auth = auth;
    return !range || r->last_range;
}

/***  Extension request  ***/

// Value of the last "Range: " request line (prefix case-sensitive, one space), or NULL.
const char *range_of(const korvalin_http_request *rq)
{
    const char *v = nullptr;
    for (size_t i = 0; i < rq->header_count; i++)
        if (rq->headers[i] && strncmp(rq->headers[i], "Range: ", 7) == 0)
            v = rq->headers[i] + 7;
    return v;
}

// A scripted answer copied out of the table, so the callbacks run without the lock.
struct answer {
    long code = 0;
    owned headers;
    owned body;
};

// Looks up and records one extension request. 0 with the answer copied, -1 with *out_err set.
int take_answer(const korvalin_http_request *rq, answer *a, char **out_err)
{
    const char *range = range_of(rq);
    bool oom = false;
    {
        fl_guard lock;
        g_total++;
        route *r = find(rq->url);
        if (!r) {
            a->code = 404;
            a->headers.p = kpaspnet_strdup("Content-Type: text/html");
            a->body.p = kpaspnet_strdup(k_not_found_page);
        } else {
            oom = !note_request(r, range, rq->username != nullptr);
            if (!r->body)
                return fail_route(out_err, r->err);
            a->code = r->code;
            a->headers.p = kpaspnet_strdup(r->headers ? r->headers : "");
            a->body.p = kpaspnet_strdup(r->body);
        }
    }
    if (oom || !a->headers.p || !a->body.p)
        return fail_with(out_err, "fake: out of memory");
    return 0;
}

// Splits the (private, writable) header text into lines and hands each "name: value" to on_header.
// 1 when the caller asked to stop.
int send_headers(const korvalin_http_request *rq, char *text)
{
    for (char *s = text; *s;) {
        char *e = strchr(s, '\n');
        char *next = e ? e + 1 : s + strlen(s);
        if (!e)
            e = next;
        span hn, hv;
        if (kpio::header_split(s, (size_t)(e - s), &hn, &hv)) {
            s[hn.n] = '\0';
            ((char *)hv.s)[hv.n] = '\0';
            if (rq->on_header(rq->user, s, hv.s) != 0)
                return 1;
        }
        s = next;
    }
    return 0;
}

int fake_request(void *, const korvalin_http_request *rq, long *http_code, char **out_err)
{
    *http_code = 0;
    *out_err = nullptr;
    if (!rq || rq->struct_size < sizeof(korvalin_http_request) || !rq->url || (rq->header_count && !rq->headers))
        return fail_with(out_err, "bad request");
    answer a;
    if (take_answer(rq, &a, out_err) != 0)
        return -1;
    *http_code = a.code;
    if (rq->on_header) {
        char st[24];
        snprintf(st, sizeof st, "%ld", a.code);
        if (rq->on_header(rq->user, ":status", st) != 0 || send_headers(rq, a.headers.p) != 0)
            return 0;
    }
    if (rq->on_body) {
        size_t n = strlen(a.body.p);
        for (size_t off = 0; off < n; off += k_piece) {
            size_t k = n - off < k_piece ? n - off : k_piece;
            if (rq->on_body(rq->user, a.body.p + off, k) != 0)
                break;
        }
    }
    return 0;
}

/***  v1 GET  ***/

// One hop of a v1 GET: records the request and copies the answer. 0 with *body and *code (and *loc,
// the copied Location of a 3xx route, or NULL); -1 with *out_err set.
int v1_hop(const char *url, int auth, char **body, long *code, char **loc, char **out_err)
{
    *body = *loc = nullptr;
    bool oom = false;
    {
        fl_guard lock;
        g_total++;
        route *r = find(url);
        if (!r) {
            *code = 404;
            *body = kpaspnet_strdup(k_not_found_page);
        } else {
            note_request(r, nullptr, auth); // the v1 path sends no range
            if (!r->body)
                return fail_route(out_err, r->err);
            *code = r->code;
            *body = kpaspnet_strdup(r->body);
            const char *v;
            size_t vn;
            if (r->code >= 300 && r->code <= 399 && r->headers && hdr_get(r->headers, "Location", &v, &vn) && vn) {
                *loc = copy_n(v, vn);
                oom = !*loc;
            }
        }
    }
    if (oom || !*body) {
        free(*body);
        free(*loc);
        *body = *loc = nullptr;
        return fail_with(out_err, "fake: out of memory");
    }
    return 0;
}

// Location resolved against the current URL, without any userinfo; NULL with *out_err set.
char *follow(const char *cur, const char *loc, char **out_err)
{
    size_t n = strlen(cur) + strlen(loc) + 8;
    char *next = (char *)malloc(n);
    if (!next) {
        fail_with(out_err, "fake: out of memory");
        return nullptr;
    }
    if (resolve_n(cur, loc, strlen(loc), next, n) != 0) {
        free(next);
        fail_with(out_err, "fake: bad Location");
        return nullptr;
    }
    drop_userinfo(next); // credentials never come from a server's Location
    return next;
}

int fake_get(void *, const char *url, char **out_body, long *http_code, char **out_err)
{
    *out_body = nullptr;
    *out_err = nullptr;
    *http_code = 0;
    if (!url)
        return fail_with(out_err, "null url");
    int auth;
    owned cur;
    cur.p = strip_userinfo(url, &auth);
    if (!cur.p)
        return fail_with(out_err, "fake: out of memory");
    for (int pass = 0; pass < 6; pass++) {
        owned body, loc;
        long code;
        if (v1_hop(cur.p, auth, &body.p, &code, &loc.p, out_err) != 0)
            return -1;
        if (!loc.p) {
            *out_body = body.release();
            *http_code = code;
            return 0;
        }
        if (pass == 5)
            break;
        char *next = follow(cur.p, loc.p, out_err);
        if (!next)
            return -1;
        // The caller's credentials stay with their origin, as libcurl keeps them.
        if (!kpaspnet_same_origin(cur.p, next))
            auth = 0;
        free(cur.p);
        cur.p = next;
    }
    return fail_with(out_err, "Maximum (5) redirects followed");
}

int fake_post(void *ctx, const char *url, const char *, const char *, char **out_body, long *http_code, char **out_err)
{
    return fake_get(ctx, url, out_body, http_code, out_err);
}

void fake_free(void *, void *p) { free(p); }

const korvalin_io g_fake_io = {nullptr, fake_get, fake_post, fake_free};
const korvalin_http g_fake_http = {32, 1, nullptr, fake_request, fake_free};

// True when s needs no escaping inside a JSON string: no quote, backslash or control character.
bool json_plain(const char *s)
{
    for (; *s; s++)
        if (*s == '"' || *s == '\\' || (unsigned char)*s < 0x20)
            return false;
    return true;
}

void free_route(route *r)
{
    free(r->url);
    free(r->headers);
    free(r->body);
    free(r->err);
    free(r->last_range);
}

} // namespace

const korvalin_io *kpaspnet_io_fake(void) { return &g_fake_io; }
const korvalin_http *kpaspnet_http_fake(void) { return &g_fake_http; }

namespace kpio {

int fake_set(const char *url, int http_code, const char *headers, const char *body)
{
    if (!url || !body)
        return KPRCH_E_CONFIG;
    // Copies first, so a failure leaves the route as it was.
    owned b, h;
    b.p = kpaspnet_strdup(body);
    h.p = headers ? kpaspnet_strdup(headers) : nullptr;
    if (!b.p || (headers && !h.p))
        return KPRCH_E_PROTOCOL;
    fl_guard lock;
    route *r = upsert(url);
    if (!r)
        return KPRCH_E_PROTOCOL;
    r->body = b.release();
    r->headers = h.release();
    r->code = http_code;
    return KPRCH_OK;
}

int fake_fail(const char *url, const char *transport_error)
{
    if (!url)
        return KPRCH_E_CONFIG;
    owned e;
    e.p = kpaspnet_strdup(transport_error ? transport_error : k_default_err);
    if (!e.p)
        return KPRCH_E_PROTOCOL;
    fl_guard lock;
    route *r = upsert(url); // clears the body: the route now fails
    if (!r)
        return KPRCH_E_PROTOCOL;
    r->err = e.release();
    return KPRCH_OK;
}

void fake_reset(void)
{
    fl_guard lock;
    for (int i = 0; i < g_n; i++)
        free_route(&g_r[i]);
    free(g_r);
    g_r = nullptr;
    g_n = g_cap = 0;
    g_total = 0;
    free(g_lastreq);
    g_lastreq = nullptr;
}

int fake_calls(const char *url)
{
    fl_guard lock;
    if (!url)
        return (int)g_total;
    route *r = find(url);
    return r ? (int)r->calls : 0;
}

const char *fake_last_request(const char *url)
{
    char text[256];
    fl_guard lock;
    route *r = url ? find(url) : nullptr;
    if (!r) {
        snprintf(text, sizeof text, "{\"calls\":0,\"range\":null,\"auth\":false}");
    } else {
        const char *rg = r->last_range;
        // Only a short range free of characters that would need JSON escaping is shown.
        bool show = rg && strlen(rg) <= 63 && json_plain(rg);
        const char *auth = r->last_auth ? "true" : "false";
        if (show)
            snprintf(text, sizeof text, "{\"calls\":%lu,\"range\":\"%s\",\"auth\":%s}", r->calls, rg, auth);
        else
            snprintf(text, sizeof text, "{\"calls\":%lu,\"range\":null,\"auth\":%s}", r->calls, auth);
    }
    char *copy = kpaspnet_strdup(text);
    if (!copy)
        return "{}";
    free(g_lastreq);
    g_lastreq = copy;
    return g_lastreq;
}

} // namespace kpio
