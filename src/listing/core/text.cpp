// Text routines of the listing parser: spaces and trimming, character-reference decoding, and the
// parser's faces of the base layer's percent-decoding and UTF-8 test.
#include "core/text.h"

#include <stdlib.h>
#include <string.h>

namespace kpdlp {

/***  Spaces  ***/

size_t uspace_len(const char *p, const char *e)
{
    if (p >= e)
        return 0;
    size_t left = (size_t)(e - p);
    const unsigned char *u = (const unsigned char *)p;
    if (left >= 2 && u[0] == 0xC2 && u[1] == 0xA0)
        return 2;
    if (left >= 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0x89 || u[2] == 0xAF))
        return 3;
    return 0;
}

namespace {

// Length of a space sequence that ends exactly at e (looking no further back than s).
size_t trailing_space_len(const char *s, const char *e)
{
    size_t n = (size_t)(e - s);
    if (n >= 1 && is_sp((unsigned char)e[-1]))
        return 1;
    if (n >= 2 && uspace_len(e - 2, e) == 2)
        return 2;
    if (n >= 3 && uspace_len(e - 3, e) == 3)
        return 3;
    return 0;
}

} // namespace

void trim_spaces(const char **s, size_t *n)
{
    const char *p = *s, *e = *s + *n;
    for (size_t k; p < e && (k = any_space_len(p, e)) != 0;)
        p += k;
    for (size_t k; p < e && (k = trailing_space_len(p, e)) != 0;)
        e -= k;
    *s = p;
    *n = (size_t)(e - p);
}

/***  Character references  ***/

namespace {

constexpr uint32_t k_cp_cap = 0x7FFFFFFF;

// Recognises a reference at p (which holds "&"); on success sets *cp and returns its length, else 0.
size_t ref_at(const char *p, const char *e, uint32_t *cp)
{
    size_t left = (size_t)(e - p);
    if (left < 3)
        return 0;
    if (p[1] != '#') {
        for (const kent &k : k_ent) {
            if (left >= k.len + 2 && memcmp(p + 1, k.name, k.len) == 0 && p[1 + k.len] == ';') {
                *cp = k.cp;
                return k.len + 2;
            }
        }
        return 0;
    }
    const char *q = p + 2;
    bool hex = q < e && (*q == 'x' || *q == 'X');
    if (hex)
        q++;
    const char *d = q;
    uint64_t v = 0;
    // Nine digits are no reference, so the scan never looks past the ninth.
    while (q < e && q - d < 9 && (hex ? is_hex((unsigned char)*q) : is_digit((unsigned char)*q))) {
        v = v * (hex ? 16 : 10) + (uint64_t)hex_value((unsigned char)*q);
        if (v > k_cp_cap)
            v = k_cp_cap;
        q++;
    }
    size_t nd = (size_t)(q - d);
    if (nd < 1 || nd > 8 || q >= e || *q != ';')
        return 0;
    *cp = (uint32_t)v;
    return (size_t)(q + 1 - p);
}

} // namespace

size_t utf8_put(uint32_t cp, char *o)
{
    if (cp < 0x80) {
        o[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        o[0] = (char)(0xC0 | (cp >> 6));
        o[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp <= 0xFFFF) {
        o[0] = (char)(0xE0 | (cp >> 12));
        o[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        o[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = (char)(0xF0 | (cp >> 18));
    o[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    o[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    o[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

namespace {

bool is_high(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Turns the reference value at p (already recognised, length len) into a code point, pairing a high
// surrogate with a low one that follows at once. Returns the input bytes consumed; *bad set on a value
// that is no character (it then gives U+FFFD).
size_t settle_cp(const char *p, const char *e, size_t len, uint32_t *cp, int *bad)
{
    uint32_t v = *cp, low = 0;
    if (is_high(v)) {
        const char *q = p + len;
        size_t len2 = q < e && *q == '&' ? ref_at(q, e, &low) : 0;
        if (len2 && q[1] == '#' && is_low(low)) {
            *cp = 0x10000 + (v - 0xD800) * 0x400 + (low - 0xDC00);
            return len + len2;
        }
    }
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        *cp = 0xFFFD;
        *bad = 1;
    }
    return len;
}

} // namespace

int html_decode_add(sbuf *out, const char *s, size_t n, int *bad)
{
    int dummy = 0;
    if (!bad)
        bad = &dummy;
    *bad = 0;
    sbuf &b = *out;
    // Bytes are copied in runs up to each reference, so text full of "&" that starts no reference
    // costs a byte search per "&", not an append per byte. A raw NUL would end the result as a C string
    // early and let its prefix stand for the whole text, so it reads as U+FFFD, like "&#0;"; the next NUL
    // is searched for once per NUL and bounds the search for "&".
    const char *run = s, *q = s, *e = s + n;
    const char *nul = (const char *)memchr(s, 0, n);
    while (q < e) {
        const char *amp = (const char *)memchr(q, '&', (size_t)((nul ? nul : e) - q));
        if (!amp) {
            if (!nul)
                break;
            *bad = 1;
            if (sb_add(&b, run, (size_t)(nul - run)) != 0 || sb_add(&b, "\xEF\xBF\xBD", 3) != 0)
                return -1;
            run = q = nul + 1;
            nul = (const char *)memchr(q, 0, (size_t)(e - q));
            continue;
        }
        uint32_t cp = 0;
        size_t len = ref_at(amp, e, &cp);
        if (!len) {
            q = amp + 1;
            continue;
        }
        // Named references are plain characters; only numeric ones can be surrogates or invalid.
        if (amp[1] == '#')
            len = settle_cp(amp, e, len, &cp, bad);
        char u[4];
        if (sb_add(&b, run, (size_t)(amp - run)) != 0 || sb_add(&b, u, utf8_put(cp, u)) != 0)
            return -1;
        run = q = amp + len;
    }
    return sb_add(&b, run, (size_t)(e - run)) != 0 ? -1 : 0;
}

namespace {

char *html_decode(const char *s, size_t n, int *bad)
{
    if (bad)
        *bad = 0;
    if (!s)
        return nullptr;
    sbuf b{};
    // even an empty input gives an allocated ""
    if (sb_add(&b, "", 0) != 0 || html_decode_add(&b, s, n, bad) != 0) {
        sb_free(&b);
        return nullptr;
    }
    return b.p;
}

} // namespace

} // namespace kpdlp

char *kpdlp_html_decode(const char *s, size_t n, int *bad) { return kpdlp::html_decode(s, n, bad); }

/***  Percent-decoding  ***/

char *kpdlp_pct_decode(const char *s, size_t n) { return kpbase::pct_decode_n(s, n, nullptr); }

/***  UTF-8  ***/

int kpdlp_utf8_valid(const char *s, size_t n) { return kpbase::utf8_valid(s, n); }

/***  Charset labels  ***/

int kpdlp_charset_label(const char *s, size_t n)
{
    if (!s)
        return KPDLP_CHARSET_NONE;
    for (const kpdlp::kcharset &k : kpdlp::k_charsets)
        if (kpdlp::ci_eqn_n(s, n, k.name, k.len))
            return k.cs;
    return KPDLP_CHARSET_NONE;
}
