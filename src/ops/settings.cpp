// Settings: the settings JSON, the root URL and its rules, and the paths below it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

using namespace kpbase;

/***  Root URL  ***/

namespace {

// Decodes %XX escapes of the n bytes at s into a new string (malloc'd, caller frees). The string ends at
// a decoded NUL, and the bytes behind one are wiped, so no secret bytes sit unseen behind it.
char *decode_part(const char *s, size_t n)
{
    size_t k;
    char *o = pct_decode_n(s, n, &k);
    if (o) {
        size_t m = strlen(o);
        explicit_bzero(o + m, k - m);
    }
    return o;
}

int is_trim(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
constexpr std::array<bool, 256> make_path_escape()
{
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
               c == '{' || c == '|' || c == '}';
    return t;
}
constexpr std::array<bool, 256> k_path_escape = make_path_escape();
static_assert(k_path_escape[' '] && k_path_escape[0xC3] && !k_path_escape['%'] && !k_path_escape['/']);

int build_base(kpaspnet_buf *b, size_t sl, const char *h, const char *ae, const char *pe)
{
    int rc = kpaspnet_buf_adds(b, sl == 5 ? "https://" : "http://");
    for (const char *p = h; rc == 0 && p < ae; p++) {
        char c = (char)lc((unsigned char)*p);
        rc = kpaspnet_buf_add(b, &c, 1);
    }
    if (rc == 0 && ae == pe)
        rc = kpaspnet_buf_add(b, "/", 1);
    if (rc == 0)
        rc = pct_encode_add(b, ae, (size_t)(pe - ae), k_path_escape);
    if (rc == 0 && b->p[b->n - 1] != '/')
        rc = kpaspnet_buf_add(b, "/", 1);
    return rc;
}

// user before the first ':' of the userinfo [u, ue), pass after it ("" without one); both decoded.
int split_userinfo(kpaspnet_root *r, const char *u, const char *ue)
{
    const char *colon = (const char *)memchr(u, ':', (size_t)(ue - u));
    const char *uend = colon ? colon : ue;
    r->user = decode_part(u, (size_t)(uend - u));
    r->pass = colon ? decode_part(colon + 1, (size_t)(ue - colon - 1)) : decode_part("", 0);
    return r->user && r->pass ? 0 : -1;
}

// Which rule refuses the trimmed text [s, s + n), or NULL when it passes them all.
const char *root_check(const char *s, size_t n, size_t *sl, authority *au, const char **pe)
{
    if (n > k_url_max)
        return "URL is longer than 8192 bytes";
    *au = http_authority_n(s, n);
    *sl = au->scheme_len;
    if (!*sl)
        return "URL must start with http:// or https://";
    for (size_t i = 0; i < n; i++)
        if (is_ctl((unsigned char)s[i]))
            return "URL contains a control character";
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
    if (r->pass)
        explicit_bzero(r->pass, strlen(r->pass));
    free(r->pass);
    free(r->user);
    r->base = r->user = r->pass = nullptr;
}

/***  Settings  ***/

namespace kpops {

namespace {

// "URL" as a C string; a string with a NUL inside would be read short, so it is refused instead.
int load_url(yyjson_val *v, cfg *c)
{
    const char *s = yyjson_get_str(v);
    if (strlen(s) != yyjson_get_len(v)) {
        snprintf(c->err, sizeof c->err, "URL contains a control character");
        return KPRCH_E_CONFIG;
    }
    if (kpaspnet_root_parse(s, &c->root, c->err, sizeof c->err) != 0)
        return KPRCH_E_CONFIG;
    return KPRCH_OK;
}

} // namespace

int load_cfg(const char *settings_json, cfg *c)
{
    memset(c, 0, sizeof *c);
    if (!settings_json) {
        snprintf(c->err, sizeof c->err, "settings JSON is NULL");
        return KPRCH_E_CONFIG;
    }
    // The document holds the URL with its password, so its memory is wiped when it is released.
    yyjson_read_err re;
    yyjson_doc *doc = yyjson_read_opts((char *)settings_json, strlen(settings_json), 0, &k_wiping, &re);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        bool oom = !doc && re.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
        snprintf(c->err, sizeof c->err, oom ? "out of memory reading the settings" : "settings are not a JSON object");
        return KPRCH_E_CONFIG;
    }
    yyjson_val *url = yyjson_obj_get(root, "URL");
    yyjson_val *id = yyjson_obj_get(root, "ID");
    yyjson_val *order = yyjson_obj_get(root, "DateOrder");
    c->has_id = yyjson_is_str(id) && yyjson_get_len(id) > 0;
    if (yyjson_equals_strn(order, "dmy", 3))
        c->date_hint = KPDLP_DATE_DMY;
    else if (yyjson_equals_strn(order, "mdy", 3))
        c->date_hint = KPDLP_DATE_MDY;
    int rc;
    if (yyjson_is_str(url)) {
        rc = load_url(url, c);
    } else {
        snprintf(c->err, sizeof c->err, "settings key URL is missing (the ASPNET source needs the directory URL)");
        rc = KPRCH_E_CONFIG;
    }
    yyjson_doc_free(doc);
    return rc;
}

void mk_tx(kpaspnet_tx *tx, const korvalin_io *io, const cfg *c)
{
    tx->io = io;
    tx->http = kpaspnet_http_for(io);
    tx->user = c->root.user;
    tx->pass = c->root.pass;
}

} // namespace kpops

/***  Paths  ***/

int kpaspnet_path_norm(const char *path, kpaspnet_buf *out)
{
    out->n = 0;
    if (kpaspnet_buf_add(out, "", 0) != 0)
        return -2;
    if (!path)
        return 0;
    const char *p = path, *end = path + strlen(path);
    for (;;) {
        while (p < end && *p == '/')
            p++;
        if (p == end)
            return 0;
        const char *q = p;
        while (q < end && *q != '/')
            q++;
        size_t n = (size_t)(q - p);
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return -1;
        for (const char *c = p; c < q; c++)
            if (is_ctl((unsigned char)*c))
                return -1;
        if (!utf8_valid(p, n))
            return -1;
        if (kpaspnet_buf_add(out, "/", 1) != 0 || kpaspnet_buf_add(out, p, n) != 0)
            return -2;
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
        kpaspnet_buf seg{};
        int rc = kpaspnet_buf_add(&seg, s, (size_t)(q - s));
        char *enc = rc == 0 ? korvalin_percent_encode(seg.p) : nullptr;
        kpaspnet_buf_free(&seg);
        rc = enc ? kpaspnet_buf_adds(out, enc) : -1;
        free(enc);
        if (rc == 0 && (q < end || dir))
            rc = kpaspnet_buf_add(out, "/", 1);
        if (rc != 0)
            return -1;
        p = q;
    }
    return out->n > k_url_max ? -1 : 0;
}
