// URLs: splitting and reference resolution (RFC 3986, strict), percent-decoding, the authority and its
// host and port, origin tests and redaction for messages.
#include <stdlib.h>
#include <string.h>

#include "kpbase.h"

namespace kpbase {

namespace {

bool is_scheme_char(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// First position in [p, end) holding one of the bytes a, b, c, or end.
const char *find3(const char *p, const char *end, char a, char b, char c)
{
    while (p < end && *p != a && *p != b && *p != c)
        p++;
    return p;
}

span span_of(const char *s, const char *e) { return span{s, (size_t)(e - s), 1}; }

} // namespace

/***  Splitting  ***/

void uparse_n(const char *u, size_t n, uparts *p)
{
    memset(p, 0, sizeof *p);
    const char *q = u, *end = u + n;
    if (q < end && is_alpha((unsigned char)*q)) {
        const char *s = q + 1;
        while (s < end && is_scheme_char((unsigned char)*s))
            s++;
        if (s < end && *s == ':') {
            p->scheme = span_of(q, s);
            q = s + 1;
        }
    }
    if (end - q >= 2 && q[0] == '/' && q[1] == '/') {
        const char *e = find3(q + 2, end, '/', '?', '#');
        p->auth = span_of(q + 2, e);
        q = e;
    }
    const char *e = find3(q, end, '?', '#', '#');
    p->path = span_of(q, e);
    q = e;
    if (q < end && *q == '?') {
        e = find3(q + 1, end, '#', '#', '#');
        p->query = span_of(q + 1, e);
        q = e;
    }
    if (q < end && *q == '#')
        p->frag = span_of(q + 1, end);
}

void uparse(const char *u, uparts *p) { uparse_n(u, strlen(u), p); }

int http_url(const char *u)
{
    if (!u)
        return 0;
    uparts p;
    uparse(u, &p);
    if (!p.scheme.has || !p.auth.has || p.auth.n == 0)
        return 0;
    return ci_eqn(p.scheme.s, p.scheme.n, "http") || ci_eqn(p.scheme.s, p.scheme.n, "https");
}

/***  Dot segments  ***/

namespace {

// Drops the last segment of the output p[0, *w) together with the "/" before it. Every byte looked at
// is dropped, so all pops of one path cost at most its length.
void pop_segment(const char *p, size_t *w)
{
    size_t i = *w;
    while (i > 0 && p[i - 1] != '/')
        i--;
    *w = i > 0 ? i - 1 : 0;
}

bool starts(const char *p, size_t left, const char *lit, size_t n) { return left >= n && memcmp(p, lit, n) == 0; }

bool whole(const char *p, size_t left, const char *lit, size_t n) { return left == n && memcmp(p, lit, n) == 0; }

} // namespace

// The input buffer of RFC 3986's algorithm is the unread tail p[r, e) and its output buffer the prefix
// p[0, w), with w <= r throughout. Rewriting the input's head ("/./x" to "/x", "/.." to "/") only moves
// r forward or cuts e back to a "/" that is already there, so no byte is shifted twice.
size_t remove_dots(char *p, size_t n)
{
    size_t r = 0, w = 0, e = n;
    while (r < e) {
        const char *in = p + r;
        size_t left = e - r;
        if (starts(in, left, "../", 3))
            r += 3;
        else if (starts(in, left, "./", 2))
            r += 2;
        else if (starts(in, left, "/./", 3))
            r += 2;
        else if (whole(in, left, "/.", 2))
            e = r + 1;
        else if (starts(in, left, "/../", 4)) {
            r += 3;
            pop_segment(p, &w);
        } else if (whole(in, left, "/..", 3)) {
            e = r + 1;
            pop_segment(p, &w);
        } else if (whole(in, left, ".", 1) || whole(in, left, "..", 2))
            r = e;
        else {
            size_t s = r;
            r++; // a leading "/" or the segment's first byte
            while (r < e && p[r] != '/')
                r++;
            memmove(p + w, p + s, r - s);
            w += r - s;
        }
    }
    return w;
}

/***  Resolution  ***/

namespace {

// The components of a resolved reference; the path before dot removal is pre + a + b, where pre is
// an optional "/".
struct target {
    span scheme, auth, query, frag;
    bool slash;
    span a, b;
};

// The directory part of a path: up to and including its last "/", empty when it has none.
span dir_part(span path)
{
    size_t i = path.n;
    while (i > 0 && path.s[i - 1] != '/')
        i--;
    return span{path.s, i, 1};
}

void choose(const uparts &B, const uparts &R, target *t)
{
    *t = target{};
    t->frag = R.frag;
    if (R.scheme.has) {
        t->scheme = R.scheme, t->auth = R.auth, t->a = R.path, t->query = R.query;
        return;
    }
    t->scheme = B.scheme;
    if (R.auth.has) {
        t->auth = R.auth, t->a = R.path, t->query = R.query;
        return;
    }
    t->auth = B.auth;
    if (R.path.n == 0) {
        t->a = B.path;
        t->query = R.query.has ? R.query : B.query;
    } else if (R.path.s[0] == '/') {
        t->a = R.path, t->query = R.query;
    } else {
        t->query = R.query;
        if (B.auth.has && B.path.n == 0)
            t->slash = true;
        else
            t->a = dir_part(B.path);
        t->b = R.path;
    }
}

size_t upper_len(const target &t)
{
    return t.scheme.n + 1 + (t.auth.has ? 2 + t.auth.n : 0) + (t.slash ? 1 : 0) + t.a.n + t.b.n +
           (t.query.has ? 1 + t.query.n : 0) + (t.frag.has ? 1 + t.frag.n : 0);
}

char *put(char *o, span s)
{
    if (s.n)
        memcpy(o, s.s, s.n);
    return o + s.n;
}

// Writes the target into o (room for upper_len + 1 bytes) with its path's dot segments removed;
// returns the length written, NUL excluded.
size_t compose(const target &t, char *o)
{
    char *start = o;
    o = put(o, t.scheme);
    *o++ = ':';
    if (t.auth.has) {
        *o++ = '/', *o++ = '/';
        o = put(o, t.auth);
    }
    char *path = o;
    if (t.slash)
        *o++ = '/';
    o = put(o, t.a);
    o = put(o, t.b);
    o = path + remove_dots(path, (size_t)(o - path));
    if (t.query.has) {
        *o++ = '?';
        o = put(o, t.query);
    }
    if (t.frag.has) {
        *o++ = '#';
        o = put(o, t.frag);
    }
    *o = 0;
    return (size_t)(o - start);
}

} // namespace

// The result is composed straight into out when its length before dot removal already fits (always
// so for the link pipeline's buffer); only a longer merged path needs a scratch copy.
int resolve_n(const char *base, const char *ref, size_t rn, char *out, size_t n)
{
    if (!out || n == 0)
        return -1;
    out[0] = 0;
    if (!base || !ref)
        return -1;
    uparts B, R;
    uparse(base, &B);
    uparse_n(ref, rn, &R);
    if (!B.scheme.has)
        return -1;
    target t;
    choose(B, R, &t);
    size_t up = upper_len(t);
    if (up < n) {
        compose(t, out);
        return 0;
    }
    char *tmp = (char *)malloc(up + 1);
    if (!tmp)
        return -1;
    size_t len = compose(t, tmp);
    int rc = -1;
    if (len < n) {
        memcpy(out, tmp, len + 1);
        rc = 0;
    }
    free(tmp);
    return rc;
}

/***  Percent-decoding  ***/

size_t pct_decode_into(const char *s, size_t n, char *o)
{
    size_t j = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '%' && n - i > 2 && is_hex((unsigned char)s[i + 1]) && is_hex((unsigned char)s[i + 2])) {
            o[j++] = (char)(hex_value((unsigned char)s[i + 1]) * 16 + hex_value((unsigned char)s[i + 2]));
            i += 2;
        } else {
            o[j++] = s[i];
        }
    }
    o[j] = 0;
    return j;
}

char *pct_decode_n(const char *s, size_t n, size_t *outn)
{
    if (outn)
        *outn = 0;
    if (!s || n == SIZE_MAX)
        return nullptr;
    char *o = (char *)malloc(n + 1);
    if (!o)
        return nullptr;
    size_t j = pct_decode_into(s, n, o);
    if (outn)
        *outn = j;
    return o;
}

/***  Percent-encoding  ***/

int pct_encode_add(kpaspnet_buf *b, const char *s, size_t n, const std::array<bool, 256> &escape)
{
    size_t before = b->n;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        char e[3] = {'%', k_hex_upper[c >> 4], k_hex_upper[c & 15]};
        if (escape[c] ? kpaspnet_buf_add(b, e, 3) != 0 : kpaspnet_buf_add(b, s + i, 1) != 0) {
            b->n = before;
            if (b->p)
                b->p[before] = '\0';
            return -1;
        }
    }
    return 0;
}

/***  Authority, host and port  ***/

authority http_authority(const char *u) { return http_authority_n(u, u ? strlen(u) : 0); }

authority http_authority_n(const char *u, size_t n)
{
    authority r{u, u, u, 0};
    if (!u)
        return r;
    uparts p;
    uparse_n(u, n, &p);
    if (!p.scheme.has || !p.auth.has)
        return r;
    r.scheme_len = ci_eqn(p.scheme.s, p.scheme.n, "https") ? 5 : ci_eqn(p.scheme.s, p.scheme.n, "http") ? 4 : 0;
    if (!r.scheme_len)
        return r;
    r.a = r.h = p.auth.s;
    r.ae = p.auth.s + p.auth.n;
    for (const char *q = r.a; q < r.ae; q++)
        if (*q == '@')
            r.h = q + 1;
    return r;
}

bool drop_userinfo(char *u)
{
    authority au = http_authority(u);
    size_t ui = (size_t)(au.h - au.a);
    if (!ui)
        return false;
    size_t rest = strlen(au.h);
    memmove((char *)au.a, au.h, rest + 1);
    explicit_bzero((char *)au.a + rest + 1, ui); // the old tail behind the new end
    return true;
}

void hostport(const char *u, const char **h, size_t *hn, int *port)
{
    authority au = http_authority(u);
    const char *sep = nullptr;
    for (const char *p = au.h; p < au.ae; p++) {
        if (*p == ':')
            sep = p;
        else if (*p == ']')
            sep = nullptr;
    }
    *h = au.h;
    *hn = (size_t)((sep ? sep : au.ae) - au.h);
    *port = au.scheme_len == 5 ? 443 : 80;
    if (sep && sep + 1 < au.ae) {
        // Leading digits as atoi reads them, held below INT_MAX so a long digit run cannot overflow.
        long v = 0;
        for (const char *p = sep + 1; p < au.ae && is_digit((unsigned char)*p); p++)
            v = v < 100000000 ? v * 10 + (*p - '0') : v;
        *port = (int)v;
    }
}

} // namespace kpbase

using namespace kpbase;

int kpaspnet_url_is_http(const char *u)
{
    authority au = http_authority(u);
    return au.scheme_len && au.ae > au.a && au.h < au.ae && *au.h != ':';
}

int kpaspnet_url_is_https(const char *u) { return http_authority(u).scheme_len == 5 && kpaspnet_url_is_http(u); }

namespace {

// 1 when a and b name one host (case aside); their ports in *pa and *pb.
int same_host(const char *a, const char *b, int *pa, int *pb)
{
    const char *ha, *hb;
    size_t na, nb;
    hostport(a, &ha, &na, pa);
    hostport(b, &hb, &nb, pb);
    return ci_eqn_n(ha, na, hb, nb);
}

} // namespace

int kpaspnet_same_origin(const char *a, const char *b)
{
    size_t sa = http_authority(a).scheme_len;
    if (!sa || sa != http_authority(b).scheme_len)
        return 0;
    int pa, pb;
    return same_host(a, b, &pa, &pb) && pa == pb;
}

// The port may change with the upgrade (80 to 443): only the host must stay.
int kpaspnet_is_https_upgrade(const char *from, const char *to)
{
    if (http_authority(from).scheme_len != 4 || http_authority(to).scheme_len != 5)
        return 0;
    int pa, pb;
    return same_host(from, to, &pa, &pb);
}

/***  Redaction  ***/

namespace {

// Bounded writer: keeps at most cap - 1 bytes and drops the rest silently.
struct bounded {
    char *out;
    size_t cap;
    size_t n;
    void put(const char *s, size_t k)
    {
        for (size_t i = 0; i < k && n + 1 < cap; i++)
            out[n++] = s[i];
        out[n] = '\0';
    }
};

} // namespace

void kpaspnet_redact(const char *url, char *out, size_t n)
{
    if (!out || !n)
        return;
    out[0] = '\0';
    if (!url)
        return;
    bounded w{out, n, 0};
    const char *p = url;
    const char *end = url + strlen(url);
    authority au = http_authority(url);
    if (au.scheme_len) {
        w.put(url, au.scheme_len + 3);
        w.put(au.h, (size_t)(au.ae - au.h)); // userinfo left out
        p = au.ae;
    }
    const char *q = find3(p, end, '?', '#', '#');
    w.put(p, (size_t)(q - p));
    if (q < end)
        w.put("?<redacted>", 11);
}

void kpaspnet_redact_utf8(const char *url, char *out, size_t n)
{
    if (n == 0)
        return;
    kpaspnet_redact(url ? url : "", out, n);
    utf8_cut_tail(out);
}
