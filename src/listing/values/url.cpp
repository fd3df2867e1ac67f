// Which links name entries of a folder: child names and the link pipeline (the base layer splits and
// resolves the URLs).
#include <array>
#include <stdlib.h>
#include <string.h>

#include "values/values.h"

namespace kpdlp {

// No resolved URL is longer than base and reference together plus the separators.
size_t url_room(const pctx *c, size_t ref_n) { return strlen(c->page_url) + ref_n + 8; }

namespace {

// First position in [p, end) holding one of the bytes a, b, c, or end.
const char *find3(const char *p, const char *end, char a, char b, char c)
{
    while (p < end && *p != a && *p != b && *p != c)
        p++;
    return p;
}

bool span_eq_ci(span a, span b) { return ci_eqn_n(a.s, a.n, b.s, b.n); }

// The directory part of a path: up to and including its last "/", empty when it has none.
span dir_part(span path)
{
    size_t i = path.n;
    while (i > 0 && path.s[i - 1] != '/')
        i--;
    return span{path.s, i, 1};
}

} // namespace

/***  Children of a folder  ***/

namespace {

// Reads the next byte of the percent-decoded view [*p, end) (a "%" without two hex digits stands for
// itself), so segments compare decoded without a copy.
unsigned char next_decoded(const char **p, const char *end)
{
    const char *q = *p;
    if (*q == '%' && end - q >= 3 && is_hex((unsigned char)q[1]) && is_hex((unsigned char)q[2])) {
        *p = q + 3;
        return (unsigned char)(hex_value((unsigned char)q[1]) * 16 + hex_value((unsigned char)q[2]));
    }
    *p = q + 1;
    return (unsigned char)*q;
}

bool seg_eq(const char *a, const char *ae, const char *b, const char *be)
{
    while (a < ae && b < be)
        if (next_decoded(&a, ae) != next_decoded(&b, be))
            return false;
    return a == ae && b == be;
}

// Compares two paths run by run between raw slashes, each run percent-decoded: an encoded "/" is a
// byte of its run, never a boundary.
bool same_segments(span x, span y)
{
    const char *a = x.s, *ae = x.s + x.n, *b = y.s, *be = y.s + y.n;
    for (;;) {
        const char *as = find3(a, ae, '/', '/', '/'), *bs = find3(b, be, '/', '/', '/');
        if (!seg_eq(a, as, b, bs))
            return false;
        if (as == ae || bs == be)
            return as == ae && bs == be;
        a = as + 1, b = bs + 1;
    }
}

// Both URLs on one origin, written alike (case aside), and url without query or fragment.
bool same_origin_plain(const uparts &D, const uparts &U)
{
    if (!D.scheme.has || !D.auth.has || !U.scheme.has || !U.auth.has)
        return false;
    if (U.query.has || U.frag.has)
        return false;
    return span_eq_ci(D.scheme, U.scheme) && span_eq_ci(D.auth, U.auth);
}

} // namespace

namespace {

// The last segment's n raw bytes decoded into *name when the result passes the name check: CHILD_YES,
// CHILD_BAD or CHILD_OOM. The name is a text of pool, or a heap string without one.
int take_name(strpool *pool, const char *s, size_t n, int dir, char **name, int *is_dir)
{
    char *dec = pool ? pool_room(pool, n) : (char *)malloc(n + 1);
    if (!dec)
        return CHILD_OOM;
    size_t dn = pct_decode_into(s, n, dec);
    if (pool)
        pool_keep(pool, dec, n, dn);
    if (!name_ok(dec, dn)) {
        if (!pool)
            free(dec);
        return CHILD_BAD;
    }
    *name = dec;
    *is_dir = dir;
    return CHILD_YES;
}

// kpdlp_child_name with a lack of memory told apart from an unacceptable name, so that the link
// pipeline can end the parse instead of silently losing the entry.
int child_of(strpool *pool, const char *dir_url, const char *url, char **name, int *is_dir)
{
    uparts D, U;
    uparse(dir_url, &D);
    uparse(url, &U);
    if (!same_origin_plain(D, U))
        return CHILD_NO;
    span folder = dir_part(D.path);
    if (folder.n == 0)
        folder = span{"/", 1, 1};
    span p = U.path;
    if (p.n == 0)
        return CHILD_NO;
    int dir = p.s[p.n - 1] == '/';
    if (dir)
        p.n--;
    span parent = dir_part(p);
    if (parent.n == p.n || !same_segments(parent, folder))
        return CHILD_NO;
    return take_name(pool, p.s + parent.n, p.n - parent.n, dir, name, is_dir);
}

} // namespace

/***  The link pipeline  ***/

namespace {

bool dot_segment(const char *s, size_t n) { return (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.'); }

// 1 when the folder path of the page URL holds no "." or ".." segment: removing dot segments then leaves
// it, and any path made of it and plain segments, as it is.
int plain_base(const char *page_url)
{
    uparts B;
    uparse(page_url, &B);
    span dir = dir_part(B.path);
    const char *p = dir.s, *e = dir.s + dir.n;
    for (;;) {
        const char *q = find3(p, e, '/', '/', '/');
        if (dot_segment(p, (size_t)(q - p)))
            return 0;
        if (q == e)
            return 1;
        p = q + 1;
    }
}

// A reference that is one plain segment, "name" or "name/": no scheme (no ":" at all), authority,
// query, fragment, inner "/" or dot segment; *nn gets the length of name. Against a plain folder (see
// plain_base) it resolves to that folder's URL plus the reference, whose parent is the folder itself,
// so the child name follows without a URL being composed and split again.
bool plain_child_ref(const char *h, size_t n, size_t *nn)
{
    if (n == 0 || h[0] == '/')
        return false;
    size_t m = h[n - 1] == '/' ? n - 1 : n;
    for (size_t i = 0; i < m; i++)
        if (h[i] == '/' || h[i] == '?' || h[i] == '#' || h[i] == ':')
            return false;
    if (dot_segment(h, m))
        return false;
    *nn = m;
    return true;
}

// Any other reference: resolved into the context's scratch buffer, then split as a URL.
int resolved_child(pctx *c, const char *h, size_t n, int bad, char **name, int *is_dir)
{
    size_t cap = url_room(c, n);
    if (cap > c->url_cap) {
        char *buf = (char *)malloc(cap);
        if (!buf)
            return CHILD_OOM;
        free(c->url);
        c->url = buf;
        c->url_cap = cap;
    }
    if (bad)
        return CHILD_BAD;
    if (resolve_n(c->page_url, h, n, c->url, c->url_cap) != 0)
        return CHILD_NO;
    return child_of(&c->out->names_, c->page_url, c->url, name, is_dir);
}

// What one scan of a raw href tells about its bytes, as bits of k_href.
enum { H_DECODE = 1, H_SPECIAL = 2, H_PCT = 4, H_CTRL = 8, H_HIGH = 16, H_COLON = 32 };

constexpr std::array<unsigned char, 256> make_href()
{
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++) {
        unsigned char v = 0;
        if (c == '&' || c == 0)
            v |= H_DECODE; // the text needs character-reference decoding (a NUL decodes to U+FFFD)
        if (c == '/' || c == '?' || c == '#')
            v |= H_SPECIAL; // the reference is more than one plain segment
        if (c == ':')
            v |= H_COLON; // a scheme, unless the reference starts with "./"
        if (c == '%')
            v |= H_PCT;
        if (c < 0x20 || c == 0x7F)
            v |= H_CTRL; // fails the name check
        if (c >= 0x80)
            v |= H_HIGH;
        t[c] = v;
    }
    return t;
}
constexpr std::array<unsigned char, 256> k_href = make_href();
static_assert(k_href['&'] == H_DECODE && k_href[0] == (H_DECODE | H_CTRL) && k_href['/'] == H_SPECIAL);

// The common link, "name" or "name/" written plainly, taken in one scan of the page's bytes: it is its
// own decoded form (plain_text), a plain child reference (plain_child_ref) and, without "%", its own
// child name. "./name" is the same link (its "./" segment goes when it is resolved), and there a ":" is
// part of the name, not a scheme. Returns CHILD_YES, CHILD_BAD or CHILD_OOM, or CHILD_NO when the href is
// not of that kind (the caller then takes the general road, which gives the same answer for these hrefs).
int direct_child(strpool *pool, const char *raw, size_t rn, char **name, int *is_dir)
{
    unsigned refuse = H_DECODE | H_SPECIAL | H_PCT | H_COLON;
    if (rn > 2 && raw[0] == '.' && raw[1] == '/') {
        raw += 2;
        rn -= 2;
        refuse &= ~H_COLON;
    }
    if (rn == 0 || raw[0] == '/')
        return CHILD_NO;
    size_t m = raw[rn - 1] == '/' ? rn - 1 : rn;
    unsigned cls = 0;
    for (size_t i = 0; i < m; i++)
        cls |= k_href[(unsigned char)raw[i]];
    if ((cls & refuse) || m == 0 || dot_segment(raw, m))
        return CHILD_NO;
    if ((cls & H_CTRL) || ((cls & H_HIGH) && !kpdlp_utf8_valid(raw, m)))
        return CHILD_BAD;
    char *n = pool_dup(pool, raw, m);
    if (!n)
        return CHILD_OOM;
    *name = n;
    *is_dir = m < rn;
    return CHILD_YES;
}

// Resolves href against the page and takes the child name: CHILD_YES with *name (a text of the listing's
// pool) and *is_dir set, CHILD_NO (skipped), CHILD_BAD (rejected) or CHILD_OOM.
int link_name(pctx *c, const char *raw, size_t rn, char **name, int *is_dir)
{
    if (c->base_plain == BASE_UNKNOWN)
        c->base_plain = plain_base(c->page_url) ? BASE_PLAIN : BASE_DOTTED;
    bool plain = c->base_plain == BASE_PLAIN;
    if (plain) {
        int rc = direct_child(&c->out->names_, raw, rn, name, is_dir);
        if (rc != CHILD_NO)
            return rc;
    }
    const char *h = raw;
    size_t hn = rn;
    char *dec = nullptr;
    int bad = 0;
    if (!plain_text(raw, rn)) {
        if (!(dec = kpdlp_html_decode(raw, rn, &bad)))
            return CHILD_OOM;
        h = dec;
        hn = strlen(dec);
    }
    size_t nn;
    int rc;
    if (!bad && plain && plain_child_ref(h, hn, &nn))
        rc = take_name(&c->out->names_, h, nn, nn < hn, name, is_dir);
    else
        rc = resolved_child(c, h, hn, bad, name, is_dir);
    free(dec);
    return rc;
}

// The byte count of an optional cell text (-1 for none); -2 when memory runs out decoding it.
long long cell_size(const char *s, size_t n)
{
    if (!s)
        return -1;
    if (plain_text(s, n))
        return kpdlp_parse_size(s, n);
    char *t = kpdlp_html_decode(s, n, nullptr);
    if (!t)
        return -2;
    long long v = kpdlp_parse_size(t, strlen(t));
    free(t);
    return v;
}

// Decodes an optional cell text: *out is NULL for no text, else a text of pool. -1 when memory runs out.
int decode_opt(strpool *pool, const char *s, size_t n, char **out)
{
    *out = nullptr;
    if (!s)
        return 0;
    *out = plain_text(s, n) ? pool_dup(pool, s, n) : pool_take(pool, kpdlp_html_decode(s, n, nullptr));
    return *out ? 0 : -1;
}

} // namespace

int href_child(pctx *c, const char *raw, size_t rn, char **name, int *is_dir)
{
    return link_name(c, raw, rn, name, is_dir);
}

int add_href(pctx *c, const char *raw, size_t rn, const char *size_txt, size_t sn, const char *date_txt, size_t dn)
{
    if (rn > c->lim->max_href) {
        c->out->rejected++;
        return 0;
    }
    char *name = nullptr;
    int is_dir = 0;
    int rc = link_name(c, raw, rn, &name, &is_dir);
    if (rc == CHILD_OOM)
        return KPDLP_E_OOM;
    if (rc != CHILD_YES) {
        (rc == CHILD_BAD ? c->out->rejected : c->out->skipped)++;
        return 0;
    }
    // child_of, take_name and direct_child hand out names that passed name_ok, so they hold no NUL.
    size_t nn = strlen(name);
    uint64_t hv = index_prefetch(c, name, nn);
    long long size = cell_size(size_txt, sn);
    char *date = nullptr;
    if (size == -2 || decode_opt(&c->date_pool, date_txt, dn, &date) != 0)
        return KPDLP_E_OOM;
    return add_hashed_entry(c, name, nn, hv, is_dir, size, date);
}

} // namespace kpdlp

// The result is composed straight into out when its length before dot removal already fits (always
// so for add_href's buffer); only a longer merged path needs a scratch copy.
int kpdlp_resolve(const char *base, const char *ref, char *out, size_t n)
{
    return kpbase::resolve_n(base, ref, ref ? strlen(ref) : 0, out, n);
}

int kpdlp_child_name(const char *dir_url, const char *url, char **name, int *is_dir)
{
    if (name)
        *name = nullptr;
    if (!is_dir)
        return 0;
    *is_dir = 0;
    if (!dir_url || !url || !name)
        return 0;
    int rc = kpdlp::child_of(nullptr, dir_url, url, name, is_dir);
    return rc == kpdlp::CHILD_OOM ? -1 : rc;
}
