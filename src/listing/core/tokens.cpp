// The tokenizer: text runs, opening and closing tags, with comments, declarations and script/style
// bodies dropped. Tokens are views into the page; every search moves forward only, so a page costs one
// pass however it is built (a page of nothing but "<", "<!--" or "<script>" included).
#include "core/tokens.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kpdlp {

#ifdef KPDLP_COUNT_WORK
size_t g_work;
#endif

namespace {

// First byte in [p, e) equal to a, b or c, or e. Texts and attribute values between tags are mostly
// short, where a call to memchr per run costs more than its bytes; sixteen bytes at a time (SSE2 is part
// of every x86-64) keep both short and long runs cheap. Loads stay inside [p, e).
inline const char *find_any3(const char *p, const char *e, char a, char b, char c)
{
    if (p < e && (*p == a || *p == b || *p == c))
        return p;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
    while (e - p >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)p);
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc));
        int m = _mm_movemask_epi8(hit);
        if (m)
            return p + __builtin_ctz((unsigned)m);
        p += 16;
    }
#endif
    while (p < e && *p != a && *p != b && *p != c)
        p++;
    return p;
}

// First occurrence of "-->" in [p, e), or NULL.
const char *find_comment_end(const char *p, const char *e)
{
    if (e - p < 3)
        return nullptr;
    return (const char *)memmem(p, (size_t)(e - p), "-->", 3);
}

// First position in [p, e) where the m bytes of pat (lower case) match ignoring ASCII case, or NULL.
const char *find_ci(const char *p, const char *e, const char *pat, size_t m)
{
    while ((size_t)(e - p) >= m) {
        const char *q = (const char *)memchr(p, pat[0], (size_t)(e - p) - m + 1);
        if (!q)
            return nullptr;
        size_t k = 1;
        while (k < m && lc((unsigned char)q[k]) == (unsigned char)pat[k])
            k++;
        if (k == m)
            return q;
        p = q + 1;
    }
    return nullptr;
}

// Skips the body of a script or style element and its closing tag; the lexer stands after the opening tag.
void skip_raw_body(lexer *L, const char *pat, size_t m)
{
    const char *q = find_ci(L->p, L->e, pat, m);
    if (!q) {
        L->p = L->e;
        return;
    }
    const char *gt = (const char *)memchr(q + m, '>', (size_t)(L->e - (q + m)));
    L->p = gt ? gt + 1 : L->e;
}

// Whether the quote at q opens a value: it follows "=" (spaces between), as browsers read it. A stray
// quote elsewhere (bgcolor="#c2dfff"") opens nothing, or it would swallow the page up to the next quote.
bool opens_value(const char *a, const char *q)
{
    while (q > a && is_sp((unsigned char)q[-1]))
        q--;
    return q > a && q[-1] == '=';
}

// The ">" that ends a tag's attribute text starting at q, skipping quoted values; e when there is none.
const char *tag_end(const char *q, const char *e)
{
    const char *a = q;
    for (;;) {
        q = find_any3(q, e, '>', '"', '\'');
        if (q >= e || *q == '>')
            return q;
        if (!opens_value(a, q)) {
            q++;
            continue;
        }
        const char *close = find_any3(q + 1, e, *q, *q, *q);
        if (close >= e)
            return e;
        q = close + 1;
    }
}

bool name_is(const tok *t, const char *lower, size_t n) { return t->n == n && ci_eqn_n(t->s, n, lower, n); }

// Reads a tag whose name starts at name; lt is its "<".
void read_tag(lexer *L, tok *t, const char *name, bool closing)
{
    const char *e = L->e, *q = name;
    while (q < e && name_char((unsigned char)*q))
        q++;
    t->type = closing ? T_CLOSE : T_OPEN;
    t->s = name;
    t->n = (size_t)(q - name);
    t->a = q;
    q = tag_end(q, e);
    t->an = (size_t)(q - t->a);
    L->p = q < e ? q + 1 : e;
    if (closing)
        return;
    if (name_is(t, "script", 6))
        skip_raw_body(L, "</script", 8);
    else if (name_is(t, "style", 5))
        skip_raw_body(L, "</style", 7);
}

} // namespace

namespace {

void lex_token(lexer *L, tok *t)
{
    *t = tok{};
    const char *e = L->e;
    for (;;) {
        const char *p = L->p;
        if (p >= e)
            return;
        size_t left = (size_t)(e - p);
        if (*p != '<') {
            const char *lt = find_any3(p, e, '<', '<', '<');
            t->type = T_TEXT;
            t->s = p;
            t->n = (size_t)(lt - p);
            L->p = p + t->n;
            return;
        }
        if (left >= 4 && memcmp(p, "<!--", 4) == 0) {
            // The terminator may not overlap the opening: "<!-->" does not close itself.
            const char *end = left >= 7 ? find_comment_end(p + 4, e) : nullptr;
            if (!end) {
                L->p = e;
                return;
            }
            L->p = end + 3;
            continue;
        }
        if (left >= 2 && (p[1] == '!' || p[1] == '?')) {
            const char *gt = (const char *)memchr(p + 2, '>', left - 2);
            if (!gt) {
                L->p = e;
                return;
            }
            L->p = gt + 1;
            continue;
        }
        bool closing = left >= 2 && p[1] == '/';
        const char *name = p + (closing ? 2 : 1);
        if (name >= e || !is_alpha((unsigned char)*name)) {
            t->type = T_TEXT;
            t->s = p;
            t->n = 1;
            L->p = p + 1;
            return;
        }
        read_tag(L, t, name, closing);
        return;
    }
}

void lex(lexer *L, tok *t)
{
    const char *p = L->p;
    lex_token(L, t);
    // Each search of a token stops where the token ends, or at the end of the bytes there are.
    count_work((size_t)(L->p - p) + 1);
}

// lex over a page that is still arriving. Wherever lex decides something from a byte it did not find
// (no "<" in a text run, no ">" of a tag, no end of a comment or script), it runs on to the end of the
// bytes it has; the one token it settles from too few bytes, a lone "<" (text unless a "/" or a letter
// follows), ends at most two bytes short of that end. So a token that ends more than a few bytes before
// the end of the bytes is the token of the complete page; any other is read again once more arrive.
constexpr size_t k_lookahead = 8;

// A token read again waits until the bytes after its start have at least doubled: a comment or a text
// run of megabytes that arrives in small pieces is then read a few times in all, not once a piece.
void lex_fed(lexer *L, tok *t)
{
    for (;;) {
        const char *p = L->p;
        lex(L, t);
        if ((size_t)(L->e - L->p) > k_lookahead || !L->feed)
            return;
        const kpdlp_feed *f = L->feed;
        size_t have = (size_t)(L->e - f->p), span = (size_t)(L->e - p);
        size_t want = have + (span > k_lookahead ? span : k_lookahead + 1);
        int done = 0;
        do
            have = f->more(f->arg, have, &done);
        while (!done && have < want);
        L->e = f->p + have;
        if (done)
            L->feed = nullptr;
        L->p = p;
    }
}

} // namespace

void next_tok(lexer *L, tok *t)
{
    if (L->feed)
        lex_fed(L, t);
    else
        lex(L, t);
    if (L->hook && t->type != T_EOF)
        L->hook(L->hook_arg, L, t);
}

/***  Attributes  ***/

namespace {

const char *skip_sp(const char *p, const char *e)
{
    while (p < e && is_sp((unsigned char)*p))
        p++;
    return p;
}

} // namespace

int get_attr_n(const tok *t, const char *name, size_t name_n, const char **v, size_t *vn)
{
    if (!t->a)
        return 0;
    const char *p = t->a, *e = t->a + t->an;
    attr a;
    while (next_attr(&p, e, &a))
        if (a.nn && ci_eqn_n(a.name, a.nn, name, name_n)) {
            if (v)
                *v = a.v;
            if (vn)
                *vn = a.vn;
            return 1;
        }
    return 0;
}

int has_class_n(const tok *t, const char *w, size_t wn)
{
    const char *v;
    size_t vn;
    return get_attr(t, "class", &v, &vn) && class_has_n(v, vn, w, wn);
}

namespace {

// The next word of a class value [*p, e) after the blanks before it (empty at the end); *p moves past it.
span next_word(const char **p, const char *e)
{
    const char *s = skip_sp(*p, e), *q = s;
    while (q < e && !is_sp((unsigned char)*q))
        q++;
    *p = q;
    return span{s, (size_t)(q - s), 1};
}

} // namespace

unsigned class_words(const char *v, size_t vn, const class_word *w, int nw)
{
    unsigned bits = 0;
    size_t k = 0;
    while (k < vn && !is_sp((unsigned char)v[k]))
        k++;
    if (k == vn) {
        // One word, the common class value: compared whole.
        for (int i = 0; i < nw; i++)
            if (w[i].s && ci_eqn_n(v, vn, w[i].s, w[i].n))
                bits |= 1u << i;
        return bits;
    }
    const char *p = v, *e = v + vn;
    while (p < e) {
        span word = next_word(&p, e);
        for (int i = 0; i < nw; i++)
            if (w[i].s && ci_eqn_n(word.s, word.n, w[i].s, w[i].n))
                bits |= 1u << i;
    }
    return bits;
}

int class_attr(const tok *t, const char **v, size_t *vn)
{
    if (!t->a)
        return 0;
    const char *p = skip_sp(t->a, t->a + t->an), *e = t->a + t->an;
    if (e - p > 7 && memcmp(p, "class=\"", 7) == 0) {
        const char *q = (const char *)memchr(p + 7, '"', (size_t)(e - p - 7));
        if (q) {
            *v = p + 7;
            *vn = (size_t)(q - (p + 7));
            return 1;
        }
    }
    return get_attr(t, "class", v, vn);
}

int class_has_n(const char *v, size_t vn, const char *w, size_t wn)
{
    const char *p = v, *e = v + vn;
    while (p < e) {
        span word = next_word(&p, e);
        if (word.n && ci_eqn_n(word.s, word.n, w, wn))
            return 1;
    }
    return 0;
}

} // namespace kpdlp
