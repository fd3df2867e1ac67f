/* A minimal host for the ASPNET listing source, in C.
 *
 * It does what a media player does: loads the library with dlopen, takes the handler table from
 * kprch_get, brings its own transport (a small HTTP/1.0 client over a TCP socket, plain http only),
 * pairs an extension table with it through kpaspnet_bind_http so the library can send its own
 * headers and see redirects, and lists one folder through the table's list slot.
 *
 *     kpaspnet_host LIBRARY.so URL [FOLDER]
 *
 * Prints the answer JSON on standard output and, on standard error, how many requests went through
 * each of the host's tables. Exit status 0, or 1 when the listing failed, 2 for a usage or load error. */
#define _DEFAULT_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "korvalin-http.h"
#include "korvalin-io.h"
#include "kprch.h"

/* The host's own state, reached through ctx. */
typedef struct host_ctx {
    int v1_calls;
    int ext_calls;
} host_ctx;

/* A growable byte buffer. */
typedef struct bytes {
    char *p;
    size_t n, cap;
} bytes;

static int bytes_add(bytes *b, const void *s, size_t n)
{
    if (b->n + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 4096;
        while (cap < b->n + n + 1)
            cap *= 2;
        char *p = realloc(b->p, cap);
        if (!p)
            return -1;
        b->p = p;
        b->cap = cap;
    }
    memcpy(b->p + b->n, s, n);
    b->n += n;
    b->p[b->n] = '\0';
    return 0;
}

/* Appends the n bytes that snprintf wrote into a line buffer of cap bytes; -1 when it was cut. */
static int add_printed(bytes *b, const char *line, int n, size_t cap)
{
    return n < 0 || (size_t)n >= cap ? -1 : bytes_add(b, line, (size_t)n);
}

static char *dup_str(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = malloc(n);
    return p ? memcpy(p, s, n) : NULL;
}

/***  A tiny HTTP/1.0 client  ***/

static void base64(const char *s, char *out)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = strlen(s), i;
    const unsigned char *u = (const unsigned char *)s;
    for (i = 0; i + 2 < n; i += 3) {
        *out++ = t[u[i] >> 2];
        *out++ = t[((u[i] & 3) << 4) | (u[i + 1] >> 4)];
        *out++ = t[((u[i + 1] & 15) << 2) | (u[i + 2] >> 6)];
        *out++ = t[u[i + 2] & 63];
    }
    if (i < n) {
        *out++ = t[u[i] >> 2];
        *out++ = t[((u[i] & 3) << 4) | (i + 1 < n ? u[i + 1] >> 4 : 0)];
        *out++ = i + 1 < n ? t[(u[i + 1] & 15) << 2] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

static int hexval(int c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

/* Percent-decodes n bytes of s into out (at least n + 1 bytes). */
static void pct_decode(const char *s, size_t n, char *out)
{
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '%' && i + 2 < n && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            *out++ = (char)(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            *out++ = s[i];
        }
    }
    *out = '\0';
}

typedef struct target {
    char host[256];
    char port[8];
    char userinfo[512]; /* still percent-encoded, "" when none */
    const char *path;   /* into the URL; "/" when it has none */
} target;

/* Splits http://[userinfo@]host[:port][/path]; -1 for anything else. */
static int parse_url(const char *url, target *t)
{
    memset(t, 0, sizeof *t);
    if (strncmp(url, "http://", 7) != 0)
        return -1;
    const char *a = url + 7;
    size_t alen = strcspn(a, "/?#");
    const char *at = memchr(a, '@', alen);
    if (at) {
        if ((size_t)(at - a) >= sizeof t->userinfo)
            return -1;
        memcpy(t->userinfo, a, (size_t)(at - a));
        alen -= (size_t)(at - a) + 1;
        a = at + 1;
    }
    const char *colon = memchr(a, ':', alen);
    size_t hlen = colon ? (size_t)(colon - a) : alen;
    size_t plen = colon ? alen - hlen - 1 : 2;
    if (hlen == 0 || hlen >= sizeof t->host || plen == 0 || plen >= sizeof t->port)
        return -1;
    memcpy(t->host, a, hlen);
    memcpy(t->port, colon ? colon + 1 : "80", plen);
    t->path = a[alen] == '/' ? a + alen : "/";
    return 0;
}

/* Sends one request and reads the whole response into *resp. */
/* timeout_ms bounds each wait on the socket (30 s when 0 or less). */
static int exchange(const char *method, const target *t, const char *const *hdrs, size_t nh, const char *user,
                    const char *pass, long timeout_ms, bytes *resp, char **err)
{
    struct addrinfo hints, *ai = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(t->host, t->port, &hints, &ai) != 0 || !ai) {
        *err = dup_str("cannot resolve the host");
        return -1;
    }
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (timeout_ms <= 0)
        timeout_ms = 30000;
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int ok = fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    freeaddrinfo(ai);
    if (!ok) {
        if (fd >= 0)
            close(fd);
        *err = dup_str("cannot connect");
        return -1;
    }
    bytes rq = {0};
    char line[1024];
    int n = snprintf(line, sizeof line, "%s ", method);
    int bad = add_printed(&rq, line, n, sizeof line) || bytes_add(&rq, t->path, strcspn(t->path, "#"));
    n = snprintf(line, sizeof line, " HTTP/1.0\r\nHost: %s:%s\r\nConnection: close\r\n", t->host, t->port);
    bad = bad || add_printed(&rq, line, n, sizeof line);
    for (size_t i = 0; i < nh && !bad; i++)
        bad = bytes_add(&rq, hdrs[i], strlen(hdrs[i])) || bytes_add(&rq, "\r\n", 2);
    if (user && !bad) {
        char up[600], b64[820];
        snprintf(up, sizeof up, "%.256s:%.256s", user, pass ? pass : "");
        base64(up, b64);
        n = snprintf(line, sizeof line, "Authorization: Basic %s\r\n", b64);
        bad = add_printed(&rq, line, n, sizeof line);
        memset(up, 0, sizeof up);
        memset(b64, 0, sizeof b64);
        memset(line, 0, sizeof line);
    }
    bad = bad || bytes_add(&rq, "\r\n", 2);
    for (size_t off = 0; !bad && off < rq.n;) {
        ssize_t w = send(fd, rq.p + off, rq.n - off, MSG_NOSIGNAL);
        if (w <= 0)
            bad = 1;
        else
            off += (size_t)w;
    }
    if (rq.p)
        memset(rq.p, 0, rq.n);
    free(rq.p);
    char chunk[65536];
    ssize_t r;
    while (!bad && (r = recv(fd, chunk, sizeof chunk, 0)) > 0)
        bad = bytes_add(resp, chunk, (size_t)r);
    close(fd);
    if (bad || resp->n == 0) {
        *err = dup_str("the exchange failed");
        return -1;
    }
    return 0;
}

/* Calls on(name, value) for each header line of the response and returns its status and body start. */
static long split(const bytes *resp, size_t *body_off, int (*on)(void *, const char *, const char *), void *u)
{
    long code = 0;
    char *p = resp->p, *end = resp->p + resp->n;
    char *eol = strstr(p, "\r\n");
    if (!eol || sscanf(p, "HTTP/%*d.%*d %ld", &code) != 1)
        return 0;
    p = eol + 2;
    while (p < end && (eol = strstr(p, "\r\n")) && eol != p) {
        char name[256], value[8192];
        char *c = memchr(p, ':', (size_t)(eol - p));
        if (c && (size_t)(c - p) < sizeof name) {
            memcpy(name, p, (size_t)(c - p));
            name[c - p] = '\0';
            for (c++; c < eol && (*c == ' ' || *c == '\t'); c++)
                ;
            size_t vn = (size_t)(eol - c);
            while (vn && (c[vn - 1] == ' ' || c[vn - 1] == '\t'))
                vn--;
            if (vn < sizeof value) {
                memcpy(value, c, vn);
                value[vn] = '\0';
                if (on && on(u, name, value))
                    on = NULL; /* asked to stop: no further header calls */
            }
        }
        p = eol + 2;
    }
    *body_off = eol ? (size_t)(eol + 2 - resp->p) : resp->n;
    return code;
}

/***  The host's v1 table: GET, following redirects itself  ***/

static int find_location(void *u, const char *name, const char *value)
{
    if (strcasecmp(name, "Location") == 0)
        snprintf((char *)u, 8192, "%s", value);
    return 0;
}

static int host_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err)
{
    host_ctx *h = ctx;
    char cur[8192], loc[8192];
    h->v1_calls++;
    snprintf(cur, sizeof cur, "%s", url);
    for (int hop = 0; hop <= 5; hop++) {
        target t;
        if (parse_url(cur, &t) != 0) {
            *out_err = dup_str("this host speaks plain http only");
            return -1;
        }
        char user[512] = "", *pass = NULL;
        if (t.userinfo[0]) {
            pct_decode(t.userinfo, strlen(t.userinfo), user);
            pass = strchr(user, ':');
            if (pass)
                *pass++ = '\0';
        }
        bytes resp = {0};
        int rc = exchange("GET", &t, NULL, 0, t.userinfo[0] ? user : NULL, pass, 0, &resp, out_err);
        memset(user, 0, sizeof user);
        if (rc != 0) {
            free(resp.p);
            return rc;
        }
        size_t off = 0;
        loc[0] = '\0';
        long code = split(&resp, &off, find_location, loc);
        if (code >= 300 && code < 400 && loc[0] && hop < 5) {
            free(resp.p);
            if (loc[0] == '/') /* path-absolute: same origin */
                snprintf(cur + 7 + strcspn(cur + 7, "/?#"), sizeof cur - 7 - strcspn(cur + 7, "/?#"), "%s", loc);
            else
                snprintf(cur, sizeof cur, "%s", loc);
            continue;
        }
        *http_code = code;
        memmove(resp.p, resp.p + off, resp.n - off);
        resp.p[resp.n - off] = '\0';
        *out_body = resp.p;
        return 0;
    }
    *out_err = dup_str("too many redirects");
    return -1;
}

static int host_post(void *ctx, const char *url, const char *body, const char *type, char **out_body, long *code,
                     char **out_err)
{
    (void)ctx;
    (void)url;
    (void)body;
    (void)type;
    (void)out_body;
    (void)code;
    *out_err = dup_str("this host does not POST");
    return -1;
}

static void host_free(void *ctx, void *p)
{
    (void)ctx;
    free(p);
}

/***  The host's extension table: one exchange, no redirects, answer through callbacks  ***/

typedef struct relay {
    const korvalin_http_request *rq;
    int stopped;
} relay;

static int relay_header(void *u, const char *name, const char *value)
{
    relay *r = u;
    if (!r->stopped && r->rq->on_header && r->rq->on_header(r->rq->user, name, value))
        r->stopped = 1;
    return r->stopped;
}

static int host_request(void *ctx, const korvalin_http_request *rq, long *http_code, char **out_err)
{
    host_ctx *h = ctx;
    target t;
    *http_code = 0;
    *out_err = NULL;
    h->ext_calls++;
    if (!rq || rq->struct_size < sizeof *rq || !rq->url || parse_url(rq->url, &t) != 0) {
        *out_err = dup_str("bad request or not a plain http URL");
        return -1;
    }
    bytes resp = {0};
    if (exchange(rq->method ? rq->method : "GET", &t, rq->headers, rq->header_count, rq->username, rq->password,
                 rq->timeout_ms, &resp, out_err) != 0) {
        free(resp.p);
        return -1;
    }
    /* The status line first as ":status", then the headers, then the body. */
    size_t off = 0;
    long code = split(&resp, &off, NULL, NULL);
    relay r = {rq, 0};
    char st[24];
    snprintf(st, sizeof st, "%ld", code);
    relay_header(&r, ":status", st);
    if (!r.stopped)
        split(&resp, &off, relay_header, &r);
    if (!r.stopped && rq->on_body && resp.n > off)
        rq->on_body(rq->user, resp.p + off, resp.n - off);
    free(resp.p);
    *http_code = code;
    return 0;
}

/***  Using the library  ***/

/* settings JSON {"URL":"..."}: the URL escaped for a JSON string. */
static char *settings_for(const char *url)
{
    bytes b = {0};
    int bad = bytes_add(&b, "{\"URL\":\"", 8);
    for (const unsigned char *p = (const unsigned char *)url; *p && !bad; p++) {
        char e[8];
        if (*p == '"' || *p == '\\') {
            e[0] = '\\';
            e[1] = (char)*p;
            bad = bytes_add(&b, e, 2);
        } else if (*p < 0x20) {
            snprintf(e, sizeof e, "\\u%04x", *p);
            bad = bytes_add(&b, e, 6);
        } else {
            bad = bytes_add(&b, p, 1);
        }
    }
    bad = bad || bytes_add(&b, "\"}", 2);
    if (bad) {
        free(b.p);
        return NULL;
    }
    return b.p;
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s LIBRARY.so URL [FOLDER]\n", argv[0]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    const kprch_handler *(*get)(void) = (const kprch_handler *(*)(void))dlsym(lib, "kprch_get");
    int (*bind)(const korvalin_io *, const korvalin_http *) =
        (int (*)(const korvalin_io *, const korvalin_http *))dlsym(lib, "kpaspnet_bind_http");
    const char *(*last_error)(void) = (const char *(*)(void))dlsym(lib, "kpaspnet_last_error");
    const kprch_handler *h = get ? get() : NULL;
    if (!h || !bind || !last_error) {
        fprintf(stderr, "not a listing source: kprch_get, kpaspnet_bind_http or kpaspnet_last_error missing\n");
        dlclose(lib);
        return 2;
    }

    host_ctx hc = {0, 0};
    korvalin_io io = {&hc, host_get, host_post, host_free};
    korvalin_http http = {sizeof http, 1, &hc, host_request, host_free};
    if (bind(&io, &http) != KPRCH_OK) {
        fprintf(stderr, "kpaspnet_bind_http refused the extension table\n");
        dlclose(lib);
        return 2;
    }

    char *settings = settings_for(argv[2]);
    int cap = 1 << 20, rc = KPRCH_E_BUFFER;
    char *out = NULL;
    /* A -9 says how many bytes the answer needs; grow to exactly that and ask again. Without a larger
     * size to grow to, asking again would only repeat the same answer. */
    for (int tries = 0; settings && tries < 3; tries++) {
        char *nb = realloc(out, (size_t)cap);
        if (!nb)
            break;
        out = nb;
        rc = h->list(&io, settings, argc > 3 ? argv[3] : NULL, out, cap);
        unsigned long need = 0;
        if (rc != KPRCH_E_BUFFER || sscanf(last_error(), "output buffer too small: %lu bytes needed", &need) != 1 ||
            need <= (unsigned long)cap || need >= (unsigned long)(1u << 31))
            break;
        cap = (int)need;
    }
    if (rc == KPRCH_OK)
        printf("%s\n", out);
    else
        fprintf(stderr, "list failed (%d): %s\n", rc, last_error());
    fprintf(stderr, "%s host transport: %d v1 calls, %d korvalin_http calls\n", h->runtime_type, hc.v1_calls,
            hc.ext_calls);

    bind(&io, NULL);
    free(out);
    free(settings);
    dlclose(lib);
    return rc == KPRCH_OK ? 0 : 1;
}
