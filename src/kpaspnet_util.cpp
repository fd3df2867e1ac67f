// Buffers and URL utilities; the root URL and path rules.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kpaspnet_internal.h"
#include "listing_parse.h"

/***  Buffers  ***/

int kpaspnet_buf_add(kpaspnet_buf *b, const char *s, size_t n)
{
    // The extra byte is for the NUL: adding 128 bytes to an empty buffer needs 129, so the
    // starting capacity of 128 doubles to 256.
    size_t need = b->n + n + 1;
    if (need <= b->n) // size_t wrap: no buffer can hold it
        return -1;
    if (b->cap < need) {
        size_t c = b->cap ? b->cap * 2 : 128;
        while (c < need) {
            if (c > SIZE_MAX / 2)
                return -1;
            c *= 2;
        }
        // The record changes only after realloc has succeeded, so a failure leaves the old block
        // and text in place. s must not point into b itself, as realloc may move the block before
        // s is read.
        char *p = (char *)realloc(b->p, c);
        if (!p)
            return -1;
        b->p = p;
        b->cap = c;
    }
    if (n)
        memcpy(b->p + b->n, s, n);
    b->n += n;
    b->p[b->n] = '\0';
    return 0;
}

int kpaspnet_buf_adds(kpaspnet_buf *b, const char *s) { return kpaspnet_buf_add(b, s, strlen(s)); }

void kpaspnet_buf_free(kpaspnet_buf *b)
{
    if (!b)
        return;
    free(b->p);
    // Back to the all-zero state, so the record can be filled again or freed twice.
    b->p = nullptr;
    b->n = b->cap = 0;
}

char *kpaspnet_strdup(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *d = (char *)malloc(n);
    if (d)
        memcpy(d, s, n);
    return d;
}

// Steps back over at most three continuation bytes to the lead byte and compares the length it
// announces with what is there. For 61 E2 82 (n = 3) the lead E2 sits at index 1 and wants 3
// bytes, which would end at 4, so the result is 1.
size_t kpaspnet_utf8_whole(const char *s, size_t n)
{
    const unsigned char *u = (const unsigned char *)s;
    size_t i = n;
    while (i > 0 && n - i < 3 && (u[i - 1] & 0xC0) == 0x80)
        i--;
    // With no lead byte within reach the text is plain ASCII at its end or malformed; it is left
    // at full length, not repaired.
    if (i == 0 || u[i - 1] < 0xC0)
        return n;
    unsigned c = u[i - 1];
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return i - 1 + len > n ? i - 1 : n;
}

/***  URL predicates  ***/

namespace {

int lc(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Length of "http" (4) or "https" (5) when the n bytes at u start with it (letters in any case) directly
// followed by "://"; 0 otherwise.
size_t scheme_len(const char *u, size_t n)
{
    static const char word[] = "https";
    size_t i = 0;
    while (i < 5 && i < n && lc((unsigned char)u[i]) == word[i])
        i++;
    if (i < 4)
        return 0;
    size_t k = i == 5 ? 5 : 4;
    // k never exceeds n here, since at least k letters matched, so the subtraction cannot wrap.
    if (n - k < 3 || memcmp(u + k, "://", 3) != 0)
        return 0;
    return k;
}

size_t http_scheme(const char *u) { return u ? scheme_len(u, strnlen(u, 8)) : 0; }

// Authority of a URL with an http(s) scheme: [a, ae); the host part starts at *h.
struct authority {
    const char *a;
    const char *ae;
    const char *h;
};

authority find_authority(const char *u, size_t sl, const char *end)
{
    authority r;
    r.a = u + sl + 3;
    r.ae = r.a;
    while (r.ae < end && *r.ae != '/' && *r.ae != '?' && *r.ae != '#')
        r.ae++;
    r.h = r.a;
    for (const char *p = r.a; p < r.ae; p++)
        if (*p == '@')
            r.h = p + 1;
    return r;
}

// The port separator is the last ':' not followed by a ']', so colons of an IPv6 literal never count.
void hostport(const char *u, const char **h, size_t *hn, int *port)
{
    size_t sl = http_scheme(u);
    authority au = find_authority(u, sl, u + strlen(u));
    const char *sep = nullptr;
    for (const char *p = au.h; p < au.ae; p++) {
        if (*p == ':')
            sep = p;
        else if (*p == ']')
            sep = nullptr;
    }
    *h = au.h;
    *hn = (size_t)((sep ? sep : au.ae) - au.h);
    *port = sl == 5 ? 443 : 80;
    if (sep && sep + 1 < au.ae) {
        // Leading digits as atoi reads them, held below INT_MAX so a long digit run cannot overflow.
        long v = 0;
        // v grows to at most 999999999 (99999999 * 10 + 9), which a 32-bit int holds; digits after
        // that are ignored.
        for (const char *p = sep + 1; p < au.ae && *p >= '0' && *p <= '9'; p++)
            v = v < 100000000 ? v * 10 + (*p - '0') : v;
        *port = (int)v;
    }
}

// Only ASCII letters are folded; the other bytes must match exactly, so "h" and "h." are different
// hosts.
int host_eq(const char *a, size_t an, const char *b, size_t bn)
{
    if (an != bn)
        return 0;
    for (size_t i = 0; i < an; i++)
        if (lc((unsigned char)a[i]) != lc((unsigned char)b[i]))
            return 0;
    return 1;
}

} // namespace

int kpaspnet_url_is_http(const char *u)
{
    size_t sl = http_scheme(u);
    if (!sl)
        return 0;
    authority au = find_authority(u, sl, u + strlen(u));
    return au.ae > au.a && au.h < au.ae && *au.h != ':';
}

int kpaspnet_url_is_https(const char *u) { return http_scheme(u) == 5 && kpaspnet_url_is_http(u); }

int kpaspnet_same_origin(const char *a, const char *b)
{
    size_t sa = http_scheme(a);
    if (!sa || sa != http_scheme(b))
        return 0;
    const char *ha, *hb;
    size_t na, nb;
    int pa, pb;
    hostport(a, &ha, &na, &pa);
    hostport(b, &hb, &nb, &pb);
    return pa == pb && host_eq(ha, na, hb, nb);
}

// True for a step from http to https on the same host. The ports are read by hostport but not
// compared, since the scheme change alone moves the default from 80 to 443.
int kpaspnet_is_https_upgrade(const char *from, const char *to)
{
    if (http_scheme(from) != 4 || http_scheme(to) != 5)
        return 0;
    const char *ha, *hb;
    size_t na, nb;
    int pa, pb;
    hostport(from, &ha, &na, &pa);
    hostport(to, &hb, &nb, &pb);
    return host_eq(ha, na, hb, nb);
}

/***  Redaction, Base64, identifiers  ***/

namespace {

// Bounded writer: keeps at most cap - 1 bytes and drops the rest silently.
struct bounded {
    char *out;
    size_t cap;
    size_t n;
    void put(const char *s, size_t k)
    {
        // n stays at or below cap - 1, which leaves room for the NUL written after the loop; cap
        // must therefore be at least 1.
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
    size_t sl = http_scheme(url);
    if (sl) {
        authority au = find_authority(url, sl, end);
        w.put(url, sl + 3);
        w.put(au.h, (size_t)(au.ae - au.h)); // userinfo left out
        p = au.ae;
    }
    // p is behind the authority, or at the start when there is no http(s) scheme; the query or
    // fragment is replaced as a whole.
    const char *q = p;
    while (q < end && *q != '?' && *q != '#')
        q++;
    w.put(p, (size_t)(q - p));
    if (q < end)
        w.put("?<redacted>", 11);
}

char *kpaspnet_base64(const char *s)
{
    static const char al[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = strlen(s);
    // Four letters for each group of three bytes begun, plus the NUL: 4 input bytes need 2 * 4 + 1
    // = 9.
    char *o = (char *)malloc((n + 2) / 3 * 4 + 1);
    if (!o)
        return nullptr;
    const unsigned char *p = (const unsigned char *)s;
    char *w = o;
    for (size_t i = 0; i < n; i += 3) {
        // Three bytes are packed into 24 bits and read back six at a time. Missing bytes count as
        // zero and their letters become '=', so "Ma" gives "TWE=".
        unsigned v = (unsigned)p[i] << 16;
        if (i + 1 < n)
            v |= (unsigned)p[i + 1] << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        *w++ = al[v >> 18 & 63];
        *w++ = al[v >> 12 & 63];
        *w++ = i + 1 < n ? al[v >> 6 & 63] : '=';
        *w++ = i + 2 < n ? al[v & 63] : '=';
    }
    *w = '\0';
    return o;
}

namespace {

// Fallback seed counter; a lost update only weakens the seed, the atomic add just keeps it race-free.
unsigned long long g_guid_counter;

void random_bytes(unsigned char *b, size_t n)
{
    FILE *f = fopen("/dev/urandom", "rb");
    size_t got = 0;
    if (f) {
        got = fread(b, 1, n, f);
        fclose(f);
    }
    // A short read falls through to the generator below, which overwrites all n bytes, including
    // those already read.
    if (got == n)
        return;
    const unsigned long long golden = 0x9E3779B97F4A7C15ull;
    unsigned long long c = __atomic_add_fetch(&g_guid_counter, 1, __ATOMIC_RELAXED);
    // The counter makes two calls within the same second start from different seeds, even with the
    // same buffer address.
    unsigned long long st = (unsigned long long)time(nullptr) ^ (c * golden) ^ (unsigned long long)(uintptr_t)b;
    for (size_t i = 0; i < n; i++) { // SplitMix64, one output per byte
        st += golden;
        unsigned long long z = (st ^ st >> 30) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ z >> 27) * 0x94D049BB133111EBull;
        b[i] = (unsigned char)(z ^ z >> 31);
    }
}

} // namespace

void kpaspnet_guid(char *out)
{
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // Sets the version 4 and variant bits of a random UUID: 0xAB becomes 0x4B here, and 0xFF in
    // b[8] becomes 0xBF, so the fourth group starts with 8, 9, a or b.
    b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
    snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

/***  Root URL  ***/

namespace {

int hexv(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes of the n bytes at s into a new string (malloc'd, caller frees). Decoding stops at a
// decoded NUL, which ends the string anyway; so no secret bytes sit unseen behind it when it is wiped.
char *pct_decode(const char *s, size_t n)
{
    // Decoding never lengthens the text, so n bytes and a NUL are enough.
    char *o = (char *)malloc(n + 1);
    if (!o)
        return nullptr;
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
        // Both digits must lie inside the n bytes. "%41" gives 4 << 4 | 1, the letter 'A'; an
        // incomplete or non-hex escape such as "%4" or "%zz" is copied as it stands.
        int hi = s[i] == '%' && n - i >= 3 ? hexv((unsigned char)s[i + 1]) : -1;
        int lo = hi >= 0 ? hexv((unsigned char)s[i + 2]) : -1;
        if (lo >= 0) {
            o[w] = (char)(hi << 4 | lo);
            i += 2;
            if (!o[w])
                break;
            w++;
        } else {
            o[w++] = s[i];
        }
    }
    o[w] = '\0';
    return o;
}

int is_trim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops what has been built of the root and returns -1, so callers can return its result directly.
// r must be initialised, as its pointers are freed; a message too long for err is cut to errn - 1
// bytes.
int root_fail(kpaspnet_root *r, char *err, size_t errn, const char *msg)
{
    kpaspnet_root_free(r);
    if (err && errn) {
        size_t k = strlen(msg);
        if (k > errn - 1)
            k = errn - 1;
        memcpy(err, msg, k);
        err[k] = '\0';
    }
    return -1;
}

// Bytes of a root path written as %XX: those a URL may not carry raw. '%' stays, so escapes survive.
int path_escape(unsigned char c)
{
    return c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
           c == '{' || c == '|' || c == '}';
}

int build_base(kpaspnet_buf *b, size_t sl, const char *h, const char *ae, const char *pe)
{
    int rc = kpaspnet_buf_adds(b, sl == 5 ? "https://" : "http://");
    for (const char *p = h; rc == 0 && p < ae; p++) {
        char c = (char)lc((unsigned char)*p);
        rc = kpaspnet_buf_add(b, &c, 1);
    }
    if (rc == 0 && ae == pe)
        rc = kpaspnet_buf_add(b, "/", 1);
    for (const char *p = ae; rc == 0 && p < pe; p++) {
        unsigned char c = (unsigned char)*p;
        if (path_escape(c)) {
            char e[4];
            snprintf(e, sizeof e, "%%%02X", c);
            rc = kpaspnet_buf_add(b, e, 3);
        } else {
            rc = kpaspnet_buf_add(b, (const char *)p, 1);
        }
    }
    // kpaspnet_path_url appends the first segment directly to the base, so without this slash it
    // would run into the last directory name.
    if (rc == 0 && b->p[b->n - 1] != '/')
        rc = kpaspnet_buf_add(b, "/", 1);
    return rc;
}

// user before the first ':' of the userinfo [u, ue), pass after it ("" without one); both decoded.
int split_userinfo(kpaspnet_root *r, const char *u, const char *ue)
{
    // Splitting comes before decoding and at the first ':': "u:a:b" gives user "u" and password
    // "a:b", while an escaped "%3A" in the name does not separate.
    const char *colon = (const char *)memchr(u, ':', (size_t)(ue - u));
    const char *uend = colon ? colon : ue;
    r->user = pct_decode(u, (size_t)(uend - u));
    r->pass = colon ? pct_decode(colon + 1, (size_t)(ue - colon - 1)) : pct_decode("", 0);
    return r->user && r->pass ? 0 : -1;
}

// Which rule refuses the trimmed text [s, s + n), or NULL when it passes them all.
const char *root_check(const char *s, size_t n, size_t *sl, authority *au, const char **pe)
{
    // sl, au and pe are filled on the way and are complete only when NULL is returned. The text is
    // bounded by n, not by a NUL, because trailing blanks may follow it.
    if (n > 8192)
        return "URL is longer than 8192 bytes";
    *sl = scheme_len(s, n);
    if (!*sl)
        return "URL must start with http:// or https://";
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)s[i] < 0x20 || s[i] == 0x7F)
            return "URL contains a control character";
    *au = find_authority(s, *sl, s + n);
    if (au->ae == au->a || au->h == au->ae || *au->h == ':')
        return "URL has no host";
    for (const char *p = au->h; p < au->ae; p++)
        if (*p == ' ' || *p == '\\' || (unsigned char)*p >= 0x80)
            return "URL host is not a valid host name";
    *pe = au->ae;
    while (*pe < s + n && **pe != '?' && **pe != '#')
        (*pe)++;
    if (*pe < s + n && **pe == '?')
        return "URL must not carry a query string";
    return nullptr;
}

} // namespace

// Trims blanks, lets root_check locate the parts, then builds base, user and pass as new strings.
// r is overwritten without being freed, so a root already in use must be released first. After a
// failure r is empty again.
int kpaspnet_root_parse(const char *url, kpaspnet_root *r, char *err, size_t errn)
{
    if (!r)
        return -1;
    *r = kpaspnet_root{};
    if (!url)
        return root_fail(r, err, errn, "settings key URL is missing");
    const char *s = url, *e = url + strlen(url);
    while (s < e && is_trim(*s))
        s++;
    while (e > s && is_trim(e[-1]))
        e--;
    if (s == e)
        return root_fail(r, err, errn, "settings key URL is empty");
    size_t sl = 0;
    authority au{};
    const char *pe = nullptr;
    if (const char *msg = root_check(s, (size_t)(e - s), &sl, &au, &pe))
        return root_fail(r, err, errn, msg);
    kpaspnet_buf b{};
    if (build_base(&b, sl, au.h, au.ae, pe) != 0) {
        kpaspnet_buf_free(&b);
        return root_fail(r, err, errn, "out of memory");
    }
    // r owns the text from here on, so a later root_fail frees it and b must not.
    r->base = b.p;
    if (au.h > au.a && split_userinfo(r, au.a, au.h - 1) != 0)
        return root_fail(r, err, errn, "out of memory");
    return 0;
}

void kpaspnet_root_free(kpaspnet_root *r)
{
    if (!r)
        return;
    free(r->base);
    // explicit_bzero is not optimised away the way a memset before free can be. strlen covers the
    // whole password because pct_decode stops at a NUL.
    if (r->pass)
        explicit_bzero(r->pass, strlen(r->pass));
    free(r->pass);
    free(r->user);
    // Cleared pointers make a second call on the same root do nothing.
    r->base = r->user = r->pass = nullptr;
}

/***  Paths  ***/

int kpaspnet_path_norm(const char *path, kpaspnet_buf *out)
{
    // The old allocation is reused. Adding zero bytes still writes the NUL, so out->p is a valid
    // string even when the path is empty.
    out->n = 0;
    if (kpaspnet_buf_add(out, "", 0) != 0)
        return -1;
    if (!path)
        return 0;
    const char *p = path, *end = path + strlen(path);
    // Each round skips slashes and adds one "/segment", so "//a//b/" becomes "/a/b" and "/" stays
    // empty. On -1 out may hold the segments accepted so far.
    for (;;) {
        while (p < end && *p == '/')
            p++;
        if (p == end)
            return 0;
        const char *q = p;
        while (q < end && *q != '/')
            q++;
        size_t n = (size_t)(q - p);
        // Dot segments are refused rather than resolved, so a path cannot climb above the root; a
        // name such as "..." passes.
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return -1;
        for (const char *c = p; c < q; c++)
            if ((unsigned char)*c < 0x20 || *c == 0x7F)
                return -1;
        if (!kpdlp_utf8_valid(p, n))
            return -1;
        if (kpaspnet_buf_add(out, "/", 1) != 0 || kpaspnet_buf_add(out, p, n) != 0)
            return -1;
        p = q;
    }
}

int kpaspnet_path_url(const char *base, const char *norm, int dir, kpaspnet_buf *out)
{
    out->n = 0;
    if (kpaspnet_buf_adds(out, base) != 0)
        return -1;
    const char *p = norm ? norm : "", *end = p + strlen(p);
    while (p < end) {
        const char *s = p + 1; // p is at a '/'
        const char *q = s;
        while (q < end && *q != '/')
            q++;
        // The encoder takes a NUL-terminated string, so the segment is copied out of norm first.
        kpaspnet_buf seg{};
        int rc = kpaspnet_buf_add(&seg, s, (size_t)(q - s));
        char *enc = rc == 0 ? korvalin_percent_encode(seg.p) : nullptr;
        kpaspnet_buf_free(&seg);
        rc = enc ? kpaspnet_buf_adds(out, enc) : -1;
        free(enc);
        // The last segment gets a slash only for a directory; an empty norm never gets here, and
        // the base already ends in one.
        if (rc == 0 && (q < end || dir))
            rc = kpaspnet_buf_add(out, "/", 1);
        if (rc != 0)
            return -1;
        p = q;
    }
    // Checked on the finished URL, because escaping can make both base and segments longer than
    // their input.
    return out->n > 8192 ? -1 : 0;
}
