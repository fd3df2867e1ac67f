// The fetch engine: one GET through the extension table (redirects followed here, at most 5) or the v1
// table (which follows them itself), with the rules for credentials, body limits and messages.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpfetch.h"

using namespace kpbase;

/***  Fetch engine  ***/

namespace {

constexpr int hop_allowance = 6; // at most 5 redirects, so at most 6 requests
// Header values are read up to this: a larger count is unknown. (Nineteen digits are read while the
// first eighteen stay at most 922337203685477579.)
constexpr long long k_header_num_max = 9223372036854775799LL;

// Per-request collector of the extension path; a fresh one for every hop.
struct xfer {
    kpaspnet_buf body;
    size_t lim;           // most body bytes kept: the probe's or the caller's limit
    int truncated;        // the body went past the limit
    long status;          // from ":status", 0 until one arrives
    char *location;       // last Location header, or NULL
    long long cs, ce, ct; // Content-Range start, end, total; -1 when absent
    long long clen;       // Content-Length; -1 when absent
    int accept_ranges;
    char server[64];             // Server header as kpaspnet_resp keeps it
    char charset[32];            // Content-Type charset as kpaspnet_resp keeps it
    int oom;                     // a callback ran out of memory: the answer is incomplete
    const kpaspnet_watch *watch; // or NULL
    const char *url;             // of this hop, for the watch
    int pinned;                  // the body's memory holds the whole limit and stays put; the watch sees it
    int unpinned;                // reserving that memory failed: the body is not watched
};

long long parse_ll(const char **pp, const char *end) { return read_dec(pp, end, k_header_num_max); }

const char *skip_sp(const char *p, const char *end)
{
    while (p < end && *p == ' ')
        p++;
    return p;
}

// The charset parameter of a Content-Type value (RFC 9110: type "/" subtype *( OWS ";" OWS name "="
// ( token / quoted-string ) )), lower-cased, into out (cap bytes); "" when there is none, or when it is
// longer than cap - 1 or holds a byte that no charset name holds (no label of that length exists).
void content_charset(const char *p, const char *end, char *out, size_t cap)
{
    out[0] = '\0';
    while ((p = (const char *)memchr(p, ';', (size_t)(end - p))) != nullptr) {
        p++;
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
        if (end - p < 8 || !ci_eqn(p, 8, "charset="))
            continue;
        p += 8;
        bool quoted = p < end && *p == '"';
        p += quoted;
        size_t n = 0;
        for (; p < end && *p != ';' && *p != ' ' && *p != '\t' && *p != '"'; p++) {
            unsigned char c = (unsigned char)*p;
            if (n + 1 >= cap || c <= 0x20 || c >= 0x7F) {
                out[0] = '\0';
                return;
            }
            out[n++] = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        out[n] = '\0';
        return;
    }
}

// Accepted: "bytes" start "-" end "/" total, or "bytes" "*" "/" total; total may be "*". Spaces may
// follow "bytes" and precede it. Anything else leaves all three fields untouched.
void content_range(xfer *x, const char *p, const char *end)
{
    p = skip_sp(p, end);
    if (end - p < 5 || memcmp(p, "bytes", 5) != 0)
        return;
    p = skip_sp(p + 5, end);
    long long s = -1, e = -1;
    if (p < end && *p == '*') {
        p++;
    } else {
        s = parse_ll(&p, end);
        if (p >= end || *p != '-')
            return;
        p++;
        e = parse_ll(&p, end);
    }
    if (p >= end || *p != '/')
        return;
    p++;
    long long t = parse_ll(&p, end);
    x->cs = s;
    x->ce = e;
    x->ct = t;
}

int x_header(void *user, const char *name, const char *value)
{
    xfer *x = (xfer *)user;
    if (!name || !value)
        return 0;
    const char *end = value + strlen(value);
    if (strcmp(name, ":status") == 0) {
        x->status = strtol(value, nullptr, 10);
    } else if (ci_eq(name, "location")) {
        char *c = kpaspnet_strdup(value);
        x->oom |= !c;
        kpaspnet_wipe_free(x->location);
        x->location = c;
    } else if (ci_eq(name, "content-range")) {
        content_range(x, value, end);
    } else if (ci_eq(name, "content-length")) {
        const char *p = skip_sp(value, end);
        x->clen = parse_ll(&p, end);
    } else if (ci_eq(name, "accept-ranges")) {
        x->accept_ranges = strstr(value, "bytes") != nullptr;
    } else if (ci_eq(name, "content-type")) {
        content_charset(value, end, x->charset, sizeof x->charset);
    } else if (ci_eq(name, "server")) {
        // Only ever shown in a message: kept to printable ASCII, so no control byte reaches one.
        size_t i = 0;
        for (; value[i] && i + 1 < sizeof x->server; i++)
            x->server[i] = value[i] >= 0x20 && value[i] < 0x7F ? value[i] : '?';
        x->server[i] = '\0';
    }
    return 0;
}

// Shows the body to the watch once a 2xx body is long enough: its memory is then reserved for the whole
// limit, so it never moves (pages never written cost nothing).
void watch_body(xfer *x)
{
    const kpaspnet_watch *w = x->watch;
    if (!x->pinned) {
        if (x->unpinned || x->body.n < w->from || x->status < 200 || x->status > 299)
            return;
        if (kpaspnet_buf_reserve(&x->body, x->lim - x->body.n) != 0) {
            x->unpinned = 1;
            return;
        }
        x->pinned = 1;
    }
    w->grew(w->arg, x->url, x->charset, x->body.p, x->body.n, x->clen);
}

// Keeps at most the limit and stops the transfer once it is passed.
int x_body(void *user, const void *data, size_t n)
{
    xfer *x = (xfer *)user;
    size_t room = x->lim > x->body.n ? x->lim - x->body.n : 0;
    size_t take = n <= room ? n : room;
    if (take && kpaspnet_buf_add(&x->body, (const char *)data, take) != 0) {
        x->oom = 1;
        return 1;
    }
    if (take && x->watch)
        watch_body(x);
    if (take == n)
        return 0;
    x->truncated = 1;
    return 1;
}

int is_redirect(long status, const char *location)
{
    int s = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return s && location && *location;
}

/***  Messages  ***/

// "GET <redacted url>: <msg>" into r->err. The text is composed and scrubbed at 1 KiB and only then cut
// to the record's 255 bytes, so a credential that straddles the cut cannot leave its first bytes behind;
// the cut keeps whole UTF-8 characters, so the message stays fit for a JSON document.
void set_err(kpaspnet_resp *r, const kpaspnet_tx *tx, const char *url, const char *msg)
{
    char red[512];
    kpaspnet_redact(url, red, sizeof red);
    char m[1024];
    int k = snprintf(m, sizeof m, "GET %s: %s", red, msg ? msg : "transport failure");
    if (k < 0)
        m[0] = '\0';
    if (tx && tx->user)
        kpfetch::scrub(m, k >= (int)sizeof m, tx->user, tx->pass);
    size_t n = strlen(m);
    if (n > sizeof r->err - 1)
        n = sizeof r->err - 1;
    n = kpaspnet_utf8_whole(m, n);
    memcpy(r->err, m, n);
    r->err[n] = '\0';
}

void put_msg(kpaspnet_resp *r, const char *msg) { snprintf(r->err, sizeof r->err, "%s", msg); }

// Releases a transport buffer through its table; error texts may echo credentials, so they are wiped.
void release(void (*free_buf)(void *, void *), void *ctx, char *p, bool wipe)
{
    if (!p)
        return;
    if (wipe)
        explicit_bzero(p, strlen(p));
    if (free_buf)
        free_buf(ctx, p);
    else
        free(p);
}

/***  Extension path  ***/

// State of one fetch on the extension path.
struct walk {
    const kpaspnet_tx *tx;
    const char *url; // the fetch's first URL
    int probe;
    size_t max;
    const kpaspnet_watch *watch;
    kpaspnet_resp *r;
    char *cur;         // URL of the hop being requested
    char *cred_origin; // last URL the credentials went to
    int send_creds;
    int hops_left;
    int perm; // every redirect so far was 301 or 308
};

// The watch lets go of a watched body before it is rewritten or freed.
void unwatch(xfer *x)
{
    if (x->pinned && x->body.p)
        x->watch->stop(x->watch->arg);
    x->pinned = 0;
}

void xfer_free(xfer *x)
{
    unwatch(x);
    kpaspnet_buf_free(&x->body);
    kpaspnet_wipe_free(x->location); // its userinfo may echo the password
    x->location = nullptr;
}

// One request to w->cur. 0 with *status set, or -1 with the message written.
int exchange(walk *w, xfer *x, long *status)
{
    static const char *const hdr[3] = {"Accept: text/html,application/xhtml+xml,*/*;q=0.8",
                                       "User-Agent: " KPASPNET_USER_AGENT, "Range: bytes=0-0"};
    korvalin_http_request rq;
    memset(&rq, 0, sizeof rq);
    rq.struct_size = sizeof rq;
    rq.method = "GET";
    rq.url = w->cur;
    rq.headers = hdr;
    rq.header_count = w->probe ? 3 : 2;
    rq.timeout_ms = k_request_ms;
    rq.on_header = x_header;
    rq.on_body = x_body;
    rq.user = x;
    if (w->send_creds) {
        rq.username = w->tx->user;
        rq.password = w->tx->pass ? w->tx->pass : "";
    }
    const korvalin_http *h = w->tx->http;
    long code = 0;
    char *e = nullptr;
    int rc = h->request(h->ctx, &rq, &code, &e);
    if (rc != 0)
        set_err(w->r, w->tx, w->cur, e);
    else if (x->oom)
        set_err(w->r, w->tx, w->url, "out of memory");
    release(h->free_buf, h->ctx, e, w->tx->user != nullptr);
    *status = x->status ? x->status : code;
    return rc != 0 || x->oom ? -1 : 0;
}

// A target that is not UTF-8 (a raw Latin-1 byte, say) is requested the way browsers do: every byte of
// 0x80 and above as %XX, so the URL sent on and reported as final_url is ASCII. A valid UTF-8 target is
// kept byte for byte. 0, with *u replaced when it had to be encoded, or -1 when memory runs out.
int encode_if_not_utf8(char **u)
{
    size_t n = strlen(*u);
    if (utf8_valid(*u, n))
        return 0;
    kpaspnet_buf e{};
    if (pct_encode_add(&e, *u, n, k_escape_high) != 0 || kpaspnet_buf_add(&e, "", 0) != 0) {
        kpaspnet_buf_free(&e);
        return -1;
    }
    free(*u);
    *u = e.p;
    return 0;
}

// Follows the Location of a redirect: 0 with w->cur moved on, or -1 / -2 with the message written.
int follow(walk *w, const xfer *x, long status)
{
    if (--w->hops_left == 0) {
        set_err(w->r, w->tx, w->url, "more than 5 redirects");
        return -2;
    }
    size_t cap = strlen(w->cur) + strlen(x->location) + 8;
    char *nu = (char *)malloc(cap);
    if (!nu) {
        set_err(w->r, w->tx, w->url, "out of memory");
        return -1;
    }
    if (resolve_n(w->cur, x->location, strlen(x->location), nu, cap) != 0) {
        free(nu);
        set_err(w->r, w->tx, w->cur, "redirect Location is not a usable URL");
        return -2;
    }
    if (char *hash = strchr(nu, '#'))
        *hash = '\0';
    // A userinfo the server wrote into its Location is never used: it would make the transport send
    // credentials the server chose (or send back the caller's own, which the server reflected), and it
    // would reach final_url and every URL built on it. The caller's own credentials go on by the rule
    // below, as the request's username and password.
    drop_userinfo(nu);
    // Encoded before the checks, so the length limit holds for the URL that is sent; a target already
    // over it is refused without the copy.
    if (strlen(nu) <= k_url_max && encode_if_not_utf8(&nu) != 0) {
        free(nu);
        set_err(w->r, w->tx, w->url, "out of memory");
        return -1;
    }
    const char *refuse = nullptr;
    if (!kpaspnet_url_is_http(nu) || strlen(nu) > k_url_max)
        refuse = "redirect to a URL that is not http(s)";
    else if (kpaspnet_url_is_https(w->cur) && !kpaspnet_url_is_https(nu))
        refuse = "redirect from https to http refused";
    if (refuse) {
        free(nu);
        set_err(w->r, w->tx, w->cur, refuse);
        return -2;
    }
    // Credentials stay with their origin (or its https upgrade); once they leave it they are gone for good.
    if (w->send_creds) {
        if (kpaspnet_same_origin(w->cred_origin, nu) || kpaspnet_is_https_upgrade(w->cred_origin, nu)) {
            char *c = kpaspnet_strdup(nu);
            if (!c) {
                free(nu);
                set_err(w->r, w->tx, w->url, "out of memory");
                return -1;
            }
            free(w->cred_origin);
            w->cred_origin = c;
        } else {
            w->send_creds = 0;
        }
    }
    if (status != 301 && status != 308)
        w->perm = 0;
    w->r->redirects++;
    free(w->cur);
    w->cur = nu;
    return 0;
}

// Hands the final response over to the result record.
int finish(walk *w, xfer *x, long status)
{
    if (kpaspnet_buf_add(&x->body, "", 0) != 0) {
        set_err(w->r, w->tx, w->url, "out of memory");
        return -1;
    }
    kpaspnet_resp *r = w->r;
    r->code = status;
    if (x->truncated && !w->probe) {
        unwatch(x);
        r->truncated = 1;
        x->body.n = 0;
        x->body.p[0] = '\0';
    }
    r->cr_start = x->cs;
    r->cr_end = x->ce;
    r->cr_total = x->ct;
    r->content_length = x->clen;
    r->accept_ranges = x->accept_ranges;
    memcpy(r->server, x->server, sizeof r->server);
    memcpy(r->charset, x->charset, sizeof r->charset);
    r->body = x->body.p;
    r->len = x->body.n;
    x->body = kpaspnet_buf{};
    r->final_url = w->cur;
    w->cur = nullptr;
    return 0;
}

int fetch_ext(const kpaspnet_tx *tx, const char *url, int probe, size_t max_body, const kpaspnet_watch *watch,
              kpaspnet_resp *r)
{
    walk w{tx,
           url,
           probe,
           max_body,
           watch,
           r,
           kpaspnet_strdup(url),
           kpaspnet_strdup(url),
           tx->user != nullptr,
           hop_allowance,
           1};
    int rc = 0;
    if (!w.cur || !w.cred_origin) {
        set_err(r, tx, url, "out of memory");
        rc = -1;
    }
    while (rc == 0) {
        xfer x{};
        x.lim = probe ? k_probe_max : max_body;
        x.cs = x.ce = x.ct = x.clen = -1;
        x.watch = probe ? nullptr : watch;
        x.url = w.cur;
        long status = 0;
        rc = exchange(&w, &x, &status);
        if (rc == 0 && is_redirect(status, x.location)) {
            rc = follow(&w, &x, status);
            xfer_free(&x);
            continue;
        }
        if (rc == 0)
            rc = finish(&w, &x, status);
        xfer_free(&x);
        break;
    }
    // Permanent only when there was a redirect and all of them were 301 or 308.
    r->permanent = r->redirects > 0 && w.perm;
    free(w.cur);
    free(w.cred_origin);
    return rc;
}

/***  v1 path  ***/

// url with user:password@ as percent-encoded userinfo after "://"; malloc'd, the caller wipes and frees it.
char *with_userinfo(const char *url, const char *user, const char *pass)
{
    authority au = http_authority(url);
    if (!au.scheme_len)
        return nullptr;
    char *eu = korvalin_percent_encode(user ? user : "");
    char *ep = korvalin_percent_encode(pass ? pass : "");
    char *out = nullptr;
    if (eu && ep) {
        size_t pre = (size_t)(au.a - url), nu = strlen(eu), np = strlen(ep), rest = strlen(au.a);
        out = (char *)malloc(pre + nu + np + rest + 3);
        if (out) { // one exact allocation, so no partial copy of the secret is left in a freed block
            char *o = out;
            memcpy(o, url, pre);
            o += pre;
            memcpy(o, eu, nu);
            o += nu;
            *o++ = ':';
            memcpy(o, ep, np);
            o += np;
            *o++ = '@';
            memcpy(o, au.a, rest + 1);
        }
    }
    kpaspnet_wipe_free(eu);
    kpaspnet_wipe_free(ep);
    return out;
}

int fetch_v1(const kpaspnet_tx *tx, const char *url, size_t max_body, kpaspnet_resp *r)
{
    char *cred_url = nullptr;
    if (tx->user && !(cred_url = with_userinfo(url, tx->user, tx->pass))) {
        set_err(r, tx, url, "out of memory");
        return -1;
    }
    const korvalin_io *io = tx->io;
    char *b = nullptr, *e = nullptr;
    long code = 0;
    int rc = io->http_get(io->ctx, cred_url ? cred_url : url, &b, &code, &e);
    kpaspnet_wipe_free(cred_url);
    bool secret = tx->user != nullptr;
    if (rc != 0 || !b) {
        set_err(r, tx, url, e); // the request URL never appears: it carries the credentials
        release(io->free_buf, io->ctx, b, false);
        release(io->free_buf, io->ctx, e, secret);
        return -1;
    }
    release(io->free_buf, io->ctx, e, secret);
    size_t len = strlen(b);
    r->code = code;
    r->redirects = -1;
    if (len > max_body) {
        r->truncated = 1;
        len = 0;
    }
    r->body = (char *)malloc(len + 1);
    if (r->body) {
        memcpy(r->body, b, len);
        r->body[len] = '\0';
        r->len = len;
    }
    r->final_url = kpaspnet_strdup(url);
    release(io->free_buf, io->ctx, b, false);
    if (!r->body || !r->final_url) {
        kpaspnet_resp_free(r);
        r->len = 0;
        set_err(r, tx, url, "out of memory");
        return -1;
    }
    return 0;
}

} // namespace

int kpaspnet_fetch(const kpaspnet_tx *tx, const char *url, int range_probe, size_t max_body, kpaspnet_resp *r)
{
    return kpaspnet_fetch_watched(tx, url, range_probe, max_body, nullptr, r);
}

int kpaspnet_fetch_watched(const kpaspnet_tx *tx, const char *url, int range_probe, size_t max_body,
                           const kpaspnet_watch *watch, kpaspnet_resp *r)
{
    if (!r)
        return -1;
    memset(r, 0, sizeof *r);
    r->cr_start = r->cr_end = r->cr_total = r->content_length = -1;
    if (!tx || !tx->io || !tx->io->http_get || !url) {
        put_msg(r, "no transport installed");
        return -1;
    }
    if (tx->http)
        return fetch_ext(tx, url, range_probe != 0, max_body, watch, r);
    if (range_probe) {
        put_msg(r, "the transport has no request headers (korvalin_io v1): Range cannot be sent");
        return -2;
    }
    return fetch_v1(tx, url, max_body, r);
}

void kpaspnet_resp_free(kpaspnet_resp *r)
{
    if (!r)
        return;
    free(r->body);
    free(r->final_url);
    r->body = nullptr;
    r->final_url = nullptr;
}
