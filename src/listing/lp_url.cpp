// URL splitting and reference resolution (RFC 3986, strict), and which links name entries of a folder.
#include <stdlib.h>
#include <string.h>

#include "lp_values.h"

namespace {

bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c | 0x20) : c; }

// First position in [p, end) holding one of the bytes a, b, c, or end.
const char *find3(const char *p, const char *end, char a, char b, char c)
{
    while (p < end && *p != a && *p != b && *p != c)
        p++;
    return p;
}

span mk(const char *s, const char *e) { return span{s, (size_t)(e - s), 1}; }

bool span_eq_ci(span a, span b)
{
    if (a.n != b.n)
        return false;
    for (size_t i = 0; i < a.n; i++)
        if (lower((unsigned char)a.s[i]) != lower((unsigned char)b.s[i]))
            return false;
    return true;
}

bool span_is_ci(span a, const char *lit) { return span_eq_ci(a, span{lit, strlen(lit), 1}); }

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
            p->scheme = mk(q, s);
            q = s + 1;
        }
    }
    if (end - q >= 2 && q[0] == '/' && q[1] == '/') {
        const char *e = find3(q + 2, end, '/', '?', '#');
        p->auth = mk(q + 2, e);
        q = e;
    }
    const char *e = find3(q, end, '?', '#', '#');
    p->path = mk(q, e);
    q = e;
    if (q < end && *q == '?') {
        e = find3(q + 1, end, '#', '#', '#');
        p->query = mk(q + 1, e);
        q = e;
    }
    if (q < end && *q == '#')
        p->frag = mk(q + 1, end);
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
    return span_is_ci(p.scheme, "http") || span_is_ci(p.scheme, "https");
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
// so for add_href's buffer); only a longer merged path needs a scratch copy.
int kpdlp_resolve(const char *base, const char *ref, char *out, size_t n)
{
    if (!out || n == 0)
        return -1;
    out[0] = 0;
    if (!base || !ref)
        return -1;
    uparts B, R;
    uparse(base, &B);
    uparse(ref, &R);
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
