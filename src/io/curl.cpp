// The libcurl transport: a v1 table that follows redirects and buffers the body up to a hard cap, and an
// extension table that follows nothing and streams headers and body to the caller's callbacks. Both
// borrow pooled easy handles that keep their connections and share TLS sessions and DNS answers.
#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kpio.h"

using kpio::fail_with;

namespace {

pthread_mutex_t g_cl = PTHREAD_MUTEX_INITIALIZER; // guards g_inited and the share (g_sh, g_sh_pid, g_sh_locks)
int g_inited;                                     // 1 once curl_global_init succeeded; never cleaned up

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

struct kept;
void give_back(CURL *h, kept *k);

// Holds an easy handle and a header list for the length of one call; the handle goes back to the pool.
struct easy_guard {
    CURL *h = nullptr;
    kept *k = nullptr; // h's record when h is on the share and may be kept for the next call, else NULL
    curl_slist *list = nullptr;
    ~easy_guard()
    {
        if (h)
            give_back(h, k);
        curl_slist_free_all(list); // after the reset: the handle points at the list until then
    }
};

// libcurl's own words for a failed transfer: its error buffer, else the code's generic text. A header
// line longer than libcurl keeps (100 KiB) ends the transfer as "Out of memory" with nothing in the
// buffer, exactly as an allocation that failed while the headers came in: while in_headers (a status
// line arrived, the headers did not end), the text names both.
int fail_curl(char **out_err, const char *errbuf, CURLcode rc, bool in_headers)
{
    if (rc == CURLE_OUT_OF_MEMORY && !errbuf[0] && in_headers)
        return fail_with(out_err, "response header line too long, or out of memory");
    return fail_with(out_err, errbuf[0] ? errbuf : curl_easy_strerror(rc));
}

/***  Shared caches and the handle pool  ***/

// Every request borrows an easy handle from a small pool, and each handle keeps the connections it made
// (libcurl's cache lives with the handle), so consecutive calls, which take the handle the last call gave
// back, reuse its connection; libcurl checks that a kept connection has the same host, port, scheme and
// TLS settings, and retries a request on a fresh one when a kept connection turns out closed. A handle
// is used by one thread at a time. The handles share one libcurl share object holding the TLS sessions
// and the DNS answers, so a handle's first https connection to a server another handle knows resumes its
// session. (libcurl 7.88's shared connection cache is not used: under 32 threads it corrupted memory.)
// Each handle also keeps the CA store it loaded, most of the cost of a new https connection. Nothing of
// a request stays on a handle: curl_easy_reset clears every option (URL, headers, credentials, method,
// body, range) and the authentication state before the handle goes back.
// At most k_pool_size * k_conns_per_handle idle connections stay open; a handle beyond the pool closes its
// own when the call ends.
constexpr int k_pool_size = 8;         // idle handles kept; callers beyond that get handles of their own
constexpr long k_conns_per_handle = 2; // connections a handle keeps; above it the oldest idle one closes
constexpr long k_max_idle_s = 30;      // an idle connection older than this is closed instead of reused
// Bytes a handle receives at a time: a 12 MB listing arrives in some fifty reads instead of 750
// (libcurl's default is 16 KiB, curl's own tool takes 100 KiB), which cuts its transfer by about a third.
constexpr long k_recv_buffer = 256 * 1024;
constexpr long k_ca_cache_s = 3600; // a handle reloads its CA store after an hour (bundle updates)

// A kept connection must hold nothing but what its next request will be answered with. A server that
// writes more than it was asked (a second answer, buggy or hostile) leaves bytes on the connection, and
// libcurl 7.88 takes a connection with bytes waiting for alive: the next request on it, from any caller,
// would read the answer to the request before, and a page that does not name its folder (nginx's JSON)
// would list another folder's items. So a pooled handle knows its open sockets (a socket-option hook
// adds each one libcurl opens, a close hook removes it), and a handle whose HTTP/1 connection has bytes
// waiting when it is given back or taken again is cleaned up with all its connections; the request
// then goes out on a fresh handle. An HTTP/2 connection is exempt: its answers name their stream, and
// it may receive control frames while idle. A connection the server closed (end of stream alone) is
// left to libcurl, which connects again. TLS records are bytes on the socket too; a TLS 1.3 server's
// session tickets arrive before the first answer and are read with it.
constexpr int k_socks = 8; // sockets a pooled handle can record: its kept connections plus one being made

// The record of a pooled handle; lives until after the handle's cleanup, whose closes call the hook.
struct kept {
    CURL *h;
    int n;                     // sockets in fd[]
    int lost;                  // 1 when a socket did not fit: the handle's connections are not kept
    curl_socket_t fd[k_socks]; // the handle's open sockets, in no order
    bool h2[k_socks];          // the socket carried HTTP/2 (or later)
};

pthread_mutex_t g_pool = PTHREAD_MUTEX_INITIALIZER; // guards g_idle and g_n_idle
// Handles on g_sh waiting for the next request, the one given back last on top.
kept *g_idle[k_pool_size];
int g_n_idle;

// Under g_cl: the share object (NULL until made, and again after a failure so the next call retries) and
// the process that made it. A forked child never touches its parent's pool: its handles hold the
// parent's sockets and TLS state, so a child works with plain handles and leaves pool and share alone.
CURLSH *g_sh;
pid_t g_sh_pid;
pthread_mutex_t g_sh_locks[CURL_LOCK_DATA_LAST]; // one per kind of shared data, made with the share
int g_sh_locks_made;

void sh_lock(CURL *, curl_lock_data d, curl_lock_access, void *)
{
    if ((int)d >= 0 && d < CURL_LOCK_DATA_LAST)
        pthread_mutex_lock(&g_sh_locks[d]);
}

void sh_unlock(CURL *, curl_lock_data d, void *)
{
    if ((int)d >= 0 && d < CURL_LOCK_DATA_LAST)
        pthread_mutex_unlock(&g_sh_locks[d]);
}

// A share of TLS sessions and DNS answers with its locks, or NULL (out of memory).
CURLSH *make_share()
{
    CURLSH *sh = curl_share_init();
    if (!sh)
        return nullptr;
    if (!g_sh_locks_made) {
        for (pthread_mutex_t &m : g_sh_locks)
            pthread_mutex_init(&m, nullptr);
        g_sh_locks_made = 1;
    }
    if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, sh_lock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, sh_unlock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
        curl_share_cleanup(sh);
        return nullptr;
    }
    return sh;
}

// libcurl initialised once (1), or not usable (0); *sh = the share this process may use, or NULL.
int curl_ready(CURLSH **sh)
{
    pthread_mutex_lock(&g_cl);
    if (!g_inited && curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK)
        g_inited = 1;
    int ok = g_inited;
    pid_t me = getpid();
    if (ok && !g_sh) {
        g_sh = make_share();
        g_sh_pid = me;
    }
    *sh = ok && g_sh && g_sh_pid == me ? g_sh : nullptr;
    pthread_mutex_unlock(&g_cl);
    return ok;
}

// Socket-option hook of a pooled handle: records each socket libcurl opens for it.
int on_socket(void *ud, curl_socket_t fd, curlsocktype)
{
    kept *k = (kept *)ud;
    if (k->n < k_socks) {
        k->fd[k->n] = fd;
        k->h2[k->n] = false;
        k->n++;
    } else {
        k->lost = 1;
    }
    return CURL_SOCKOPT_OK;
}

// Close hook of a pooled handle's connections: forgets the socket and closes it. libcurl gives each
// connection the hook and record of the request that opened it.
int on_close(void *ud, curl_socket_t fd)
{
    kept *k = (kept *)ud;
    for (int i = 0; i < k->n; i++) {
        if (k->fd[i] == fd) {
            k->n--;
            k->fd[i] = k->fd[k->n];
            k->h2[i] = k->h2[k->n];
            break;
        }
    }
    return close(fd);
}

// After a transfer on k->h: marks the socket of the connection it kept when that spoke HTTP/2.
void note_version(kept *k)
{
    curl_socket_t fd = CURL_SOCKET_BAD;
    long v = 0;
    if (curl_easy_getinfo(k->h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD ||
        curl_easy_getinfo(k->h, CURLINFO_HTTP_VERSION, &v) != CURLE_OK || v < CURL_HTTP_VERSION_2_0)
        return;
    for (int i = 0; i < k->n; i++)
        if (k->fd[i] == fd)
            k->h2[i] = true;
}

// 1 when an idle HTTP/1 connection of k holds bytes that no request of ours asked for, or a socket of
// it went unrecorded.
int unasked_bytes(const kept *k)
{
    if (k->lost)
        return 1;
    for (int i = 0; i < k->n; i++) {
        char c;
        if (!k->h2[i] && recv(k->fd[i], &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            return 1;
    }
    return 0;
}

// Cleans up a handle and then its record (NULL for a plain handle), which the closes still use.
void drop_easy(CURL *h, kept *k)
{
    curl_easy_cleanup(h);
    free(k);
}

// The idle handle of the pool given back last whose connections hold no unasked bytes, or NULL; idle
// handles taken on the way whose connections do hold some are cleaned up.
kept *take_idle()
{
    for (;;) {
        kept *k = nullptr;
        pthread_mutex_lock(&g_pool);
        if (g_n_idle > 0)
            k = g_idle[--g_n_idle];
        pthread_mutex_unlock(&g_pool);
        if (!k || !unasked_bytes(k))
            return k;
        drop_easy(k->h, k);
    }
}

// A handle for one request in g: the idle one of the pool given back last, else a new one on the share,
// else (no share or no record could be made) a plain one that is cleaned up after the call. 0, or -1
// with *out_err set.
int open_easy(easy_guard *g, char **out_err)
{
    CURLSH *sh = nullptr;
    if (!curl_ready(&sh))
        return fail_with(out_err, "curl_global_init failed");
    if (sh && (g->k = take_idle()) != nullptr) {
        g->h = g->k->h;
        return 0;
    }
    g->h = curl_easy_init();
    if (!g->h)
        return fail_with(out_err, "curl_easy_init failed");
    kept *k = sh ? (kept *)calloc(1, sizeof(kept)) : nullptr;
    if (!k)
        return 0;
    if (curl_easy_setopt(g->h, CURLOPT_SHARE, sh) != CURLE_OK) {
        free(k);
        curl_easy_cleanup(g->h); // keep the pool to handles on the share
        g->h = curl_easy_init();
        return g->h ? 0 : fail_with(out_err, "curl_easy_init failed");
    }
    k->h = g->h;
    g->k = k;
    return 0;
}

// Ends one request on h: every option of that request cleared; kept with its connections for the next
// call when it is pooled, its connections hold no unasked bytes and the pool has room, else cleaned up,
// which closes them.
void give_back(CURL *h, kept *k)
{
    if (k)
        note_version(k);
    curl_easy_reset(h);
    if (k && !unasked_bytes(k)) {
        pthread_mutex_lock(&g_pool);
        if (g_n_idle < k_pool_size) {
            g_idle[g_n_idle++] = k;
            h = nullptr;
        }
        pthread_mutex_unlock(&g_pool);
    }
    if (h)
        drop_easy(h, k);
}

// CA locations from the environment, as curl's command line takes them: CURL_CA_BUNDLE alone when it is
// set, else SSL_CERT_FILE (the bundle) and SSL_CERT_DIR (a hashed folder) each when set; an empty value
// counts as unset. Read at each request; without them libcurl's built-in bundle applies as before.
void ca_from_env(CURL *h)
{
    const char *bundle = getenv("CURL_CA_BUNDLE");
    if (bundle && *bundle) {
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
        return;
    }
    const char *file = getenv("SSL_CERT_FILE"), *dir = getenv("SSL_CERT_DIR");
    if (file && *file)
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (dir && *dir)
        curl_easy_setopt(h, CURLOPT_CAPATH, dir);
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
// second for 60 s, no signals (callers' threads), nothing but http and https, the bounds of the
// handle's connection cache, the hooks that record a pooled handle's sockets, and the CA locations of
// the environment.
void common_opts(CURL *h, kept *k, char *err)
{
    if (k) {
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, k);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, k);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, k_recv_buffer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, k_conns_per_handle);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, k_max_idle_s);
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, k_ca_cache_s);
#endif
    set_protocols(h);
    ca_from_env(h);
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

// The caller's credentials of a v1 URL, which ride in its userinfo, handed to libcurl as options, and
// the URL without them. libcurl lets these options override any userinfo of a redirect target and keeps
// them from another host, port or scheme; a call without credentials allows no authentication at all.
// So a userinfo that a server writes into its Location is never sent. Every copy is wiped on release.
struct v1_creds {
    char *url = nullptr;  // the URL without userinfo
    char *user = nullptr; // percent-decoded, NULL without userinfo
    char *pass = nullptr; // percent-decoded, "" without ':'
    size_t un = 0, pn = 0;
    ~v1_creds()
    {
        kpaspnet_wipe_free(url);
        wipe(user, un);
        wipe(pass, pn);
    }
    static void wipe(char *p, size_t n)
    {
        if (p)
            explicit_bzero(p, n);
        free(p);
    }
};

// 0, or -1 when memory runs out.
int split_creds(const char *url, v1_creds *c)
{
    kpbase::authority au = kpbase::http_authority(url);
    c->url = kpaspnet_strdup(url);
    if (!c->url)
        return -1;
    if (au.h == au.a)
        return 0;
    const char *ue = au.h - 1, *colon = (const char *)memchr(au.a, ':', (size_t)(ue - au.a));
    c->user = kpbase::pct_decode_n(au.a, (size_t)((colon ? colon : ue) - au.a), &c->un);
    c->pass = colon ? kpbase::pct_decode_n(colon + 1, (size_t)(ue - colon - 1), &c->pn) : kpaspnet_strdup("");
    kpbase::drop_userinfo(c->url);
    return c->user && c->pass ? 0 : -1;
}

void set_creds(CURL *h, const v1_creds *c)
{
    if (c->user) {
        curl_easy_setopt(h, CURLOPT_USERNAME, c->user);
        curl_easy_setopt(h, CURLOPT_PASSWORD, c->pass);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, (long)CURLAUTH_NONE);
    }
}

// One v1 transfer; body NULL for GET. 0 with *out_body (malloc'd, NUL-terminated) and *http_code, or
// -1 with *out_err (malloc'd, may be NULL).
int io_do(const char *url, const char *body, const char *ctype, char **out_body, long *http_code, char **out_err)
{
    *out_body = nullptr;
    *out_err = nullptr;
    *http_code = 0;
    if (!url)
        return fail_with(out_err, "null url");
    easy_guard g;
    if (open_easy(&g, out_err) != 0)
        return -1;

    v1_creds cr;
    if (split_creds(url, &cr) != 0)
        return fail_with(out_err, "out of memory");
    sink s = {};
    char err[kErrSize] = {};
    common_opts(g.h, g.k, err);
    curl_easy_setopt(g.h, CURLOPT_URL, cr.url);
    set_creds(g.h, &cr);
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
        bool in_headers = code != 0 && s.b.n == 0;
        kpaspnet_buf_free(&s.b);
        return fail_curl(out_err, err, rc, in_headers);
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

int io_post(void *, const char *url, const char *body, const char *content_type, char **out_body, long *http_code,
            char **out_err)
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
    common_opts(g.h, g.k, err);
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
        result = fail_curl(out_err, err, rc, x.status != 0 && !x.delivered);
    }
    kpaspnet_buf_free(&x.hdr);
    return result;
}

void curl_free_buf(void *, void *p) { free(p); }

const korvalin_io g_curl_io = {nullptr, io_get, io_post, curl_free_buf};
const korvalin_http g_curl_http = {32, 1, nullptr, curl_request, curl_free_buf};

} // namespace

const korvalin_io *kpaspnet_io_curl(void) { return &g_curl_io; }

void kpaspnet_curl_release_shared(void)
{
    kept *idle[k_pool_size];
    pthread_mutex_lock(&g_pool);
    int n = g_n_idle;
    memcpy(idle, g_idle, sizeof idle);
    g_n_idle = 0;
    pthread_mutex_unlock(&g_pool);
    for (int i = 0; i < n; i++)
        drop_easy(idle[i]->h, idle[i]);
    pthread_mutex_lock(&g_cl);
    if (g_sh && g_sh_pid == getpid() && curl_share_cleanup(g_sh) == CURLSHE_OK)
        g_sh = nullptr;
    pthread_mutex_unlock(&g_cl);
}
const korvalin_http *kpaspnet_http_curl(void) { return &g_curl_http; }
