// The listing parser's text helpers, shared by its source files and reachable from the tests: the work
// counter of its scans, spaces, character references, the growable string and the string pool. Nothing
// here is exported. The parser's other internals stand on these: core/tokens.h (the tokenizer) and
// core/entries.h (the entry table).
#pragma once

#include "kpbase.h"
#include "listing_parse.h"

#include <array>
#include <stddef.h>
#include <stdint.h>

namespace kpdlp {

// The base layer's byte classes, case-insensitive comparisons, growable buffer, UTF-8, number and URL
// helpers serve the parser as they serve every layer.
using namespace kpbase;

/***  Work  ***/

// Every scan of the parser is linear in the page: the work-counting test build (KPDLP_COUNT_WORK) adds
// the bytes each scan touches to g_work, and its tests hold a parse of a hostile page to a small multiple
// of the page's length. Every other build counts nothing and keeps no such state.
#ifdef KPDLP_COUNT_WORK
extern size_t g_work;
inline void count_work(size_t n) { __atomic_add_fetch(&g_work, n, __ATOMIC_RELAXED); }
#else
inline void count_work(size_t) {}
#endif

/***  Spaces  ***/

// Length of a U+00A0 (2), U+2009 or U+202F (3) sequence starting at p, 0 for anything else; reads
// nothing at or past e.
size_t uspace_len(const char *p, const char *e);
// 1 for an is_sp byte at p, else uspace_len(p, e); 0 when p >= e. Inline: the date reader asks it
// for every byte that is no digit.
inline size_t any_space_len(const char *p, const char *e)
{
    if (p >= e)
        return 0;
    if (is_sp((unsigned char)*p))
        return 1;
    return (unsigned char)*p < 0x80 ? 0 : uspace_len(p, e);
}

/***  Text  ***/

// Narrows the view to drop leading and trailing is_sp bytes, U+00A0, U+2009 and U+202F.
void trim_spaces(const char **s, size_t *n);
// trim_spaces, inline for the common text that has nothing to trim: every space it drops starts with an
// is_sp byte or one of 0x80 and above, and ends with one, so an ASCII byte that is no space at each end
// settles it without a call (the general reader trims every cell of every row several times).
inline void trim(const char **s, size_t *n)
{
    if (*n) {
        unsigned char a = (unsigned char)(*s)[0], z = (unsigned char)(*s)[*n - 1];
        if (a < 0x80 && z < 0x80 && !is_sp(a) && !is_sp(z))
            return;
    }
    trim_spaces(s, n);
}
// 1 when none of the n bytes needs decoding: no "&" to decode, no NUL (which decodes to U+FFFD). Such a
// text is its own decoded form.
inline bool plain_text(const char *s, size_t n)
{
    // These texts are a few dozen bytes: one loop beats two calls of memchr.
    for (size_t i = 0; i < n; i++)
        if (s[i] == '&' || s[i] == 0)
            return false;
    return true;
}

// Named character references, in lookup order; names are case-sensitive.
struct kent {
    const char *name;
    size_t len;
    uint32_t cp;
};
inline constexpr kent k_ent[] = {
    {"amp", 3, 0x26}, {"lt", 2, 0x3C}, {"gt", 2, 0x3E}, {"quot", 4, 0x22}, {"apos", 4, 0x27}, {"nbsp", 4, 0xA0},
};
inline constexpr size_t k_nent = sizeof k_ent / sizeof k_ent[0];

// 1 when every name of a table of {name, len, ...} records is len bytes long: the tables spell their
// lengths out so that lookups compare lengths first.
template <class T, size_t N> constexpr bool name_lens_ok(const T (&t)[N])
{
    for (const T &k : t) {
        size_t n = 0;
        while (k.name[n])
            n++;
        if (n != k.len)
            return false;
    }
    return true;
}
static_assert(name_lens_ok(k_ent), "k_ent lengths must match their names");

// The labels a page's answer may name its bytes by (the WHATWG Encoding Standard's labels of
// windows-1252, which browsers read ISO-8859-1 and ASCII as, and of UTF-8), compared without case.
struct kcharset {
    const char *name;
    size_t len;
    int cs; // KPDLP_CHARSET_
};
inline constexpr kcharset k_charsets[] = {
    {"utf-8", 5, KPDLP_CHARSET_UTF8},
    {"utf8", 4, KPDLP_CHARSET_UTF8},
    {"unicode-1-1-utf-8", 17, KPDLP_CHARSET_UTF8},
    {"unicode11utf8", 13, KPDLP_CHARSET_UTF8},
    {"unicode20utf8", 13, KPDLP_CHARSET_UTF8},
    {"x-unicode20utf8", 15, KPDLP_CHARSET_UTF8},
    {"iso-8859-1", 10, KPDLP_CHARSET_LATIN1},
    {"windows-1252", 12, KPDLP_CHARSET_LATIN1},
    {"latin1", 6, KPDLP_CHARSET_LATIN1},
    {"l1", 2, KPDLP_CHARSET_LATIN1},
    {"iso8859-1", 9, KPDLP_CHARSET_LATIN1},
    {"iso88591", 8, KPDLP_CHARSET_LATIN1},
    {"iso_8859-1", 10, KPDLP_CHARSET_LATIN1},
    {"iso_8859-1:1987", 15, KPDLP_CHARSET_LATIN1},
    {"iso-ir-100", 10, KPDLP_CHARSET_LATIN1},
    {"csisolatin1", 11, KPDLP_CHARSET_LATIN1},
    {"cp819", 5, KPDLP_CHARSET_LATIN1},
    {"ibm819", 6, KPDLP_CHARSET_LATIN1},
    {"cp1252", 6, KPDLP_CHARSET_LATIN1},
    {"x-cp1252", 8, KPDLP_CHARSET_LATIN1},
    {"us-ascii", 8, KPDLP_CHARSET_LATIN1},
    {"ascii", 5, KPDLP_CHARSET_LATIN1},
    {"ansi_x3.4-1968", 14, KPDLP_CHARSET_LATIN1},
};
static_assert(name_lens_ok(k_charsets), "k_charsets lengths must match their names");

// Writes the UTF-8 form of the code point cp (at most U+10FFFF, no surrogate) to o; its length, 1 to 4.
size_t utf8_put(uint32_t cp, char *o);

/***  Growable string  ***/

// The parser's texts are the base layer's buffer; these spell its use with a limit per append.
using sbuf = kpaspnet_buf;

// Appends n bytes: 0, or -1 when memory runs out (the content stays as it was).
inline int sb_add(sbuf *b, const char *s, size_t n) { return kpaspnet_buf_add(b, s, n); }
inline int sb_addc(sbuf *b, char c) { return kpaspnet_buf_add(b, &c, 1); }
// Appends as much of the piece as keeps the content at most lim bytes; sets *over (if given) to 1 when
// the piece was cut or dropped. 0, or -1 when memory runs out.
inline int sb_add_lim(sbuf *b, const char *s, size_t n, size_t lim, int *over)
{
    size_t keep = b->max;
    b->max = lim;
    int rc = kpaspnet_buf_add_cut(b, s, n, over);
    b->max = keep;
    return rc;
}
// Frees the content and zeroes the record; NULL does nothing.
inline void sb_free(sbuf *b) { kpaspnet_buf_free(b); }
// Appends the n bytes at s to b with their character references decoded, as kpdlp_html_decode gives
// them (a reference that is no character, or a raw NUL, becomes U+FFFD and sets *bad; bad may be NULL).
// 0, or -1 when memory runs out (b then holds part of it).
int html_decode_add(sbuf *b, const char *s, size_t n, int *bad);

/***  String pool  ***/

// A parse's texts, released all at once (core/pool.cpp).
using strpool = kpdlp_pool;

// Room for n bytes with a NUL after them (already written), in the pool; NULL when memory runs out.
char *pool_room(strpool *p, size_t n);
// Ends the text s, given room bytes by pool_room, after its first n bytes; the room beyond goes back
// to the pool when s is the latest text.
void pool_keep(strpool *p, char *s, size_t room, size_t n);
// A copy of the n bytes at s with a NUL after them; NULL when memory runs out.
char *pool_dup(strpool *p, const char *s, size_t n);
// Moves the heap string s (freed either way) into the pool; NULL for NULL or when memory runs out.
char *pool_take(strpool *p, char *heap);
// Releases every block and empties the pool.
void pool_free(strpool *p);
// Makes p a pool of one block of n bytes that never grows: a text that does not fit gets NULL, as if
// memory had run out. False when the block cannot be allocated.
bool pool_reserve(strpool *p, size_t n);
// Moves every block of from into into (whose free room stays where it is); from is left empty.
void pool_splice(strpool *into, strpool *from);

} // namespace kpdlp
