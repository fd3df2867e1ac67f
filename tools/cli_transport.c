/* cli_transport.c: the tool's own transport over libcurl (the v1 table and the extension table), so
 * that --cacert, --insecure and --timeout apply to every request the library makes for the tool. Each
 * thread keeps one easy handle, and with it its connections: a crawl reuses one connection per job. */
#define _DEFAULT_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <errno.h>
#include <unistd.h>

#include <curl/curl.h>

#include "cli.h"
#include "korvalin-http.h"
#include "korvalin-io.h"
#include "kpaspnet.h"

/* A transfer without a limit of its own (the library's v1 road, downloads) gives up after this. */
#define DEFAULT_TIMEOUT_MS (120L * 1000L)

static const char *g_cacert, *g_capath;
static int g_insecure;
static double g_deadline; /* cli_now() value; 0: no --timeout */
static int g_jobs;

/* One pool for the run: every handle (the listing threads', the downloads') takes its connections, DNS
 * answers and TLS sessions from this share, so a mirror opens about --jobs connections in all, not one
 * set for the crawl and another for the files. Each kind of shared data has its own lock. */
static CURLSH *g_share;
static pthread_mutex_t g_share_mu[CURL_LOCK_DATA_LAST];

static void share_lock(CURL *h, curl_lock_data d, curl_lock_access acc, void *ud)
{
    (void)h, (void)acc, (void)ud;
    pthread_mutex_lock(&g_share_mu[d]);
}

static void share_unlock(CURL *h, curl_lock_data d, void *ud)
{
    (void)h, (void)ud;
    pthread_mutex_unlock(&g_share_mu[d]);
}

static void share_init(void)
{
    for (int k = 0; k < CURL_LOCK_DATA_LAST; k++)
        pthread_mutex_init(&g_share_mu[k], NULL);
    g_share = curl_share_init();
    if (!g_share) /* each handle then keeps connections of its own */
        return;
    curl_share_setopt(g_share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

/* Per thread: the reused handle and what the last answer said about waiting. */
static __thread CURL *t_easy;
/* -1 stands for no usable Retry-After. This and t_status change only while on_hdr reads a
   response, so an io_get leaves both as they were. */
static __thread long t_retry_after = -1;
static __thread long t_status;

double cli_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Seconds left, which turn negative once the deadline has passed. Without --timeout the answer is
   1e9, so callers can compare it without a special case. */
double cli_deadline_left(void) { return g_deadline > 0 ? g_deadline - cli_now() : 1e9; }

long cli_last_retry_after(void) { return t_retry_after; }
long cli_last_http_status(void) { return t_status; }

void cli_apply_tls(void *h)
{
    if (g_share) {
        curl_easy_setopt(h, CURLOPT_SHARE, g_share);
        /* an easy handle's own limit would close pooled connections past 4 idle ones */
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, (long)g_jobs + 2);
    }
    if (g_cacert)
        curl_easy_setopt(h, CURLOPT_CAINFO, g_cacert);
    if (g_capath)
        curl_easy_setopt(h, CURLOPT_CAPATH, g_capath);
    if (g_insecure) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    cli_verbose_attach(h);
    if (g_deadline > 0) {
        double left = cli_deadline_left();
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left > 0.001 ? (long)(left * 1000.0) : 1L);
    }
}

/* The thread's handle, reset to a clean state; NULL out of memory. */
static CURL *easy(void)
{
    /* A reset clears the options but keeps the live connections, which is what makes reuse pay.
       Every request therefore has to set all its options again. */
    if (!t_easy)
        t_easy = curl_easy_init();
    else
        curl_easy_reset(t_easy);
    return t_easy;
}

/* Must run on the thread that made the requests, since t_easy is thread-local. Without a handle it
   does nothing, and after it easy() would simply create a new one. */
void cli_transport_thread_done(void)
{
    curl_easy_cleanup(t_easy);
    t_easy = NULL;
}

static void common_opts(CURL *h, char *errbuf, long timeout_ms)
{
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    /* Several threads run transfers at once, and libcurl must not use signals for its timeouts
       there. */
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    /* A transfer that stays below 1 byte per second for 60 seconds is aborted, however much of its
       total time is left. */
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "kpaspnet/" KPASPNET_TOOL_VERSION);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? timeout_ms : DEFAULT_TIMEOUT_MS);
    cli_apply_tls(h); /* the --timeout deadline, when sooner, replaces the limit above */
    /* cli_apply_tls has just put the deadline's remainder in place, so the request's own limit is
       restored when it is the shorter one. With timeout_ms 5000 and 30 s left the limit is 5000;
       with 2 s left it stays near 2000. */
    if (g_deadline > 0 && timeout_ms > 0 && cli_deadline_left() * 1000.0 > (double)timeout_ms)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
}

/* Stores an allocated message that the caller must free and returns -1, so a failing function can
   return this call directly. libcurl's detailed text is preferred, with the generic one for the
   code as fallback. */
static int fail_text(char **out_err, const char *errbuf, CURLcode rc)
{
    const char *msg = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT && g_deadline > 0 && cli_deadline_left() <= 0.01)
        msg = "the --timeout ran out";
    *out_err = strdup(msg);
    return -1;
}

/* Remembers what the answer says about waiting: its status and a Retry-After in seconds. */
static void note_header(const char *name, size_t nlen, const char *v, size_t vlen)
{
    /* The value is not NUL-terminated, so its leading digits, 15 at most, are copied out first.
       "120" gives 120, while the date form starts with a letter and gives -1. */
    if (nlen == 11 && strncasecmp(name, "Retry-After", 11) == 0) {
        char num[16];
        size_t k = 0;
        while (k < vlen && k + 1 < sizeof num && v[k] >= '0' && v[k] <= '9') {
            num[k] = v[k];
            k++;
        }
        num[k] = '\0';
        t_retry_after = k ? atol(num) : -1;
    }
}

/***  v1: whole bodies, redirects followed  ***/

typedef struct body_buf {
    char *p;
    size_t n, cap;
} body_buf;

static size_t body_write(char *d, size_t sz, size_t nm, void *ud)
{
    body_buf *b = ud;
    size_t n = sz * nm;
    char *np = cli_grow(b->p, &b->cap, b->n + n + 1, 1, 65536);
    if (!np)
        return 0;
    b->p = np;
    memcpy(b->p + b->n, d, n);
    b->n += n;
    b->p[b->n] = '\0';
    return n;
}

/* 1 when the URL's authority holds a userinfo ("user:pass@"). */
static int has_userinfo(const char *url)
{
    const char *a = strstr(url, "://");
    if (!a)
        return 0;
    a += 3;
    size_t n = strcspn(a, "/?#");
    return memchr(a, '@', n) != NULL;
}

static int io_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err)
{
    (void)ctx;
    *out_body = *out_err = NULL;
    *http_code = 0;
    CURL *h = easy();
    if (!h)
        return fail_text(out_err, NULL, CURLE_OUT_OF_MEMORY);
    char errbuf[CURL_ERROR_SIZE] = "";
    body_buf b = {0};
    common_opts(h, errbuf, 0);
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    /* Without credentials of the caller's, a userinfo a server puts into its Location must not make
       libcurl answer a challenge with it. */
    if (!has_userinfo(url))
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, (long)CURLAUTH_NONE);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, body_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &b);
    CURLcode rc = curl_easy_perform(h);
    cli_verbose_done(h);
    if (rc != CURLE_OK) {
        free(b.p);
        return fail_text(out_err, errbuf, rc);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, http_code);
    *out_body = b.p ? b.p : strdup("");
    return *out_body ? 0 : fail_text(out_err, NULL, CURLE_OUT_OF_MEMORY);
}

static int io_post(void *ctx, const char *url, const char *body, const char *type, char **out_body, long *code,
                   char **out_err)
{
    (void)ctx, (void)url, (void)body, (void)type, (void)out_body, (void)code;
    *out_err = strdup("POST is not used");
    return -1;
}

/***  Extension: one exchange, streamed, no redirects followed  ***/

typedef struct xfer {
    const korvalin_http_request *rq;
    long status;
    body_buf hdr; /* "name\0value\0" pairs of the current response */
    int delivered, stopped;
} xfer;

static size_t on_hdr(char *d, size_t sz, size_t nm, void *ud)
{
    xfer *x = ud;
    size_t n = sz * nm;
    /* A status line opens a new response, for instance after an interim 100 or an authentication
       challenge. Dropping the earlier pairs and the earlier Retry-After leaves only the latest
       response's data; the buffer itself is kept for reuse. "HTTP/1.1 200 OK" yields 200. */
    if (n > 4 && memcmp(d, "HTTP/", 5) == 0) {
        const char *sp = memchr(d, ' ', n);
        x->hdr.n = 0;
        x->status = sp ? strtol(sp + 1, NULL, 10) : 0;
        t_status = x->status;
        t_retry_after = -1;
        return n;
    }
    /* Lines without a colon, such as the blank one that ends the headers, are skipped but still
       reported as consumed. */
    const char *colon = memchr(d, ':', n);
    if (!colon)
        return n;
    const char *v = colon + 1, *e = d + n;
    while (v < e && (*v == ' ' || *v == '\t'))
        v++;
    while (e > v && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n'))
        e--;
    note_header(d, (size_t)(colon - d), v, (size_t)(e - v));
    if (!body_write(d, 1, (size_t)(colon - d), &x->hdr) || !body_write("", 1, 1, &x->hdr) ||
        (e > v && !body_write((char *)v, 1, (size_t)(e - v), &x->hdr)) || !body_write("", 1, 1, &x->hdr))
        return 0;
    return n;
}

/* ":status" and the final response's headers go to the caller once, before any body. 1: stop. */
static int flush_headers(xfer *x)
{
    if (x->delivered)
        return x->stopped;
    /* Marked before the callbacks run, so later calls only repeat the stored verdict. */
    x->delivered = 1;
    const korvalin_http_request *rq = x->rq;
    if (!rq->on_header)
        return 0;
    char st[16];
    snprintf(st, sizeof st, "%ld", x->status);
    if (rq->on_header(rq->user, ":status", st) != 0)
        return x->stopped = 1;
    /* Walks the stored pairs: for "A\0b\0" the name is at 0, the value at 2, and the next pair
       would start at 4. */
    for (size_t i = 0; i < x->hdr.n;) {
        const char *name = x->hdr.p + i, *value = name + strlen(name) + 1;
        i = (size_t)(value - x->hdr.p) + strlen(value) + 1;
        if (rq->on_header(rq->user, name, value) != 0)
            return x->stopped = 1;
    }
    return 0;
}

static size_t on_data(char *d, size_t sz, size_t nm, void *ud)
{
    xfer *x = ud;
    size_t n = sz * nm;
    /* Returning 0 makes libcurl end with CURLE_WRITE_ERROR. The stopped flag is what lets
       http_request tell the caller's own stop from a real failure. */
    if (flush_headers(x))
        return 0;
    if (x->rq->on_body && x->rq->on_body(x->rq->user, d, n) != 0) {
        x->stopped = 1;
        return 0;
    }
    return n;
}

static int http_request(void *ctx, const korvalin_http_request *rq, long *http_code, char **out_err)
{
    (void)ctx;
    *http_code = 0;
    *out_err = NULL;
    if (!rq || rq->struct_size < sizeof(korvalin_http_request) || !rq->method || !rq->url ||
        (rq->header_count && !rq->headers)) {
        *out_err = strdup("bad request");
        return -1;
    }
    CURL *h = easy();
    if (!h)
        return fail_text(out_err, NULL, CURLE_OUT_OF_MEMORY);
    struct curl_slist *list = NULL;
    int ranged = 0;
    for (size_t i = 0; i < rq->header_count; i++) {
        if (!rq->headers[i])
            continue;
        ranged |= strncasecmp(rq->headers[i], "Range:", 6) == 0;
        struct curl_slist *l = curl_slist_append(list, rq->headers[i]);
        if (!l) {
            curl_slist_free_all(list);
            return fail_text(out_err, NULL, CURLE_OUT_OF_MEMORY);
        }
        list = l;
    }
    char errbuf[CURL_ERROR_SIZE] = "";
    xfer x = {rq, 0, {0}, 0, 0};
    common_opts(h, errbuf, rq->timeout_ms);
    curl_easy_setopt(h, CURLOPT_URL, rq->url);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_hdr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    /* A range request asks for the identity encoding, so the byte counts are the resource's. */
    if (!ranged)
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (rq->username) {
        curl_easy_setopt(h, CURLOPT_USERNAME, rq->username);
        curl_easy_setopt(h, CURLOPT_PASSWORD, rq->password ? rq->password : "");
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, (long)(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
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
    CURLcode rc = curl_easy_perform(h);
    cli_verbose_done(h);
    /* The credentials stay with this request only. */
    curl_easy_setopt(h, CURLOPT_USERNAME, NULL);
    curl_easy_setopt(h, CURLOPT_PASSWORD, NULL);
    int result = 0;
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.stopped)) {
        long code = 0;
        if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && x.status == 0)
            x.status = code;
        flush_headers(&x);
        *http_code = x.status;
    } else {
        result = fail_text(out_err, errbuf, rc);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, NULL);
    curl_slist_free_all(list);
    free(x.hdr.p);
    return result;
}

static void free_buf(void *ctx, void *p)
{
    (void)ctx;
    free(p);
}

static const korvalin_io g_io = {NULL, io_get, io_post, free_buf};
static const korvalin_http g_http = {sizeof(korvalin_http), 1, NULL, http_request, free_buf};

int cli_transport_init(const args *a)
{
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        fputs("kpaspnet: libcurl cannot start\n", stderr);
        return EXIT_INTERNAL;
    }
    if (a->cacert && access(a->cacert, R_OK) != 0) {
        fprintf(stderr, "kpaspnet: cannot read the --cacert file %s: %s\n", a->cacert, strerror(errno));
        return EXIT_NOINPUT;
    }
    /* Without --cacert the trust comes from where curl's tool looks: CURL_CA_BUNDLE, then SSL_CERT_FILE
     * and SSL_CERT_DIR; libcurl itself reads none of them. */
    const char *bundle = getenv("CURL_CA_BUNDLE"), *file = getenv("SSL_CERT_FILE"), *dir = getenv("SSL_CERT_DIR");
    g_cacert = a->cacert ? a->cacert : bundle && *bundle ? bundle : file && *file ? file : NULL;
    g_capath = !a->cacert && !(bundle && *bundle) && dir && *dir ? dir : NULL;
    g_insecure = a->insecure;
    g_jobs = a->jobs;
    share_init();
    cli_verbose_init(a->verbose);
    g_deadline = a->timeout > 0 ? cli_now() + a->timeout : 0;
    if (a->insecure)
        fputs("kpaspnet: WARNING: --insecure: server certificates are NOT verified; anyone on the path can "
              "read and change this traffic\n",
              stderr);
    if (kpaspnet_set_io(&g_io) != KPRCH_OK || kpaspnet_bind_http(&g_io, &g_http) != KPRCH_OK) {
        fprintf(stderr, "kpaspnet: cannot select the transport: %s\n", kpaspnet_last_error());
        return EXIT_INTERNAL;
    }
    return 0;
}
