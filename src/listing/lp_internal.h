// Internals of the listing parser shared by its source files and reachable from the tests: byte classes,
// the tokenizer, text helpers, the growable string and the entry table. Nothing here is exported.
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

/***  Tokenizer  ***/

enum { T_EOF = 0, T_TEXT = 1, T_OPEN = 2, T_CLOSE = 3 };

// One token; every pointer points into the page.
struct tok {
    int type;      // T_EOF, T_TEXT, T_OPEN or T_CLOSE
    const char *s; // text of a text token, or the tag name as written
    size_t n;
    const char *a; // attribute text of a tag: from after the name up to the closing ">" (excluded); NULL for text
    size_t an;
};

struct lexer;

// Sees every token a lexer hands out (T_EOF excluded), after L->p has moved past it.
typedef void (*tok_hook)(void *arg, const lexer *L, const tok *t);

// Tokenizer state: set p to the page and e to page + length; hook is optional.
struct lexer {
    const char *p;                    // next byte to read
    const char *e;                    // end of the page, or of the bytes that have arrived while feed is set
    tok_hook hook = nullptr;          // or NULL
    void *hook_arg = nullptr;         // handed to hook
    const kpdlp_feed *feed = nullptr; // set while the page is still arriving; e moves on through it
};

// Fills t with the next token and advances L->p; yields T_EOF at the end, again and again. With a feed,
// it waits for more of the page where the bytes there are cannot settle the token yet. Comments,
// declarations, processing instructions and the bodies of script and style are dropped. Never fails,
// never allocates; linear in the page. The next token depends on L->p alone, so two lexers over one
// page hand out the same tokens.
void next_tok(lexer *L, tok *t);
// 1 when the tag name equals name ignoring ASCII case (the caller checks the type).
inline int tag_is(const tok *t, const char *name) { return ci_eqn(t->s, t->n, name); }
// 1 and the raw value (a view into the page) of the first attribute called name (nn bytes) ignoring
// ASCII case; an attribute without "=" has the empty value. 0 when there is none.
int get_attr_n(const tok *t, const char *name, size_t nn, const char **v, size_t *vn);
inline int get_attr(const tok *t, const char *name, const char **v, size_t *vn)
{
    return get_attr_n(t, name, __builtin_strlen(name), v, vn);
}
// 1 when the class attribute holds the whole word w (wn bytes), ignoring ASCII case.
int has_class_n(const tok *t, const char *w, size_t wn);
inline int has_class(const tok *t, const char *w) { return has_class_n(t, w, __builtin_strlen(w)); }
// 1 when the class value v (vn bytes, as get_attr gives it) holds the whole word w (wn bytes), ignoring
// ASCII case: has_class for a caller that tests several words against one tag.
int class_has_n(const char *v, size_t vn, const char *w, size_t wn);
// One word of a class list to look for: n bytes at s.
struct class_word {
    const char *s;
    size_t n;
};
// Bit i set when the class value v (vn bytes) holds the whole word w[i] (ignoring ASCII case), for up to
// 8 words in one pass over the value; a word with s NULL is never found.
unsigned class_words(const char *v, size_t vn, const class_word *w, int nw);
// get_attr for "class", reading the common form (class the first attribute, double-quoted) at once.
int class_attr(const tok *t, const char **v, size_t *vn);
inline int class_has(const char *v, size_t vn, const char *w) { return class_has_n(v, vn, w, __builtin_strlen(w)); }
// 1 when attribute name exists and its raw value equals val ignoring ASCII case.
inline int attr_eq(const tok *t, const char *name, const char *val)
{
    const char *v;
    size_t vn;
    return get_attr(t, name, &v, &vn) && ci_eqn(v, vn, val);
}

/***  Text  ***/

// Narrows the view to drop leading and trailing is_sp bytes, U+00A0, U+2009 and U+202F.
void trim(const char **s, size_t *n);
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

/***  String pool  ***/

// A parse's texts, released all at once (lp_pool.cpp).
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

/***  Entry table  ***/

// Defaults of the limits of one parse.
enum : size_t {
    KPDLP_DEF_MAX_BYTES = k_page_max,
    KPDLP_DEF_MAX_ROWS = k_rows_max,
    KPDLP_DEF_MAX_HREF = k_url_max,
    KPDLP_DEF_MAX_NAME = k_name_max,
};

// The effective limits: each zero field of lim (or all of them when lim is NULL) takes its default;
// date_hint is copied unchanged.
void fill_limits(const kpdlp_limits *lim, kpdlp_limits *eff);

enum { BASE_UNKNOWN = 0, BASE_PLAIN, BASE_DOTTED };

// State of one parse shared by the layout parsers and the entry table. The driver zeroes it, sets lim,
// page_url and out, and calls pctx_free at the end whatever the outcome.
struct pctx {
    const kpdlp_limits *lim; // effective limits (defaults filled in)
    const char *page_url;    // base of every href
    kpdlp_listing *out;      // the listing being filled
    char **dates;            // parallel to entries, same capacity: decoded date text (in date_pool) or NULL; owned
    strpool date_pool;       // the date texts
    size_t *hash;    // name index of hcap slots: 0 empty, else entry index + 1 (low bits, see lp_table.cpp); owned
    size_t hcap;     // 0 or a power of two >= 256; never more than half full
    size_t page_len; // bytes of the page, to size the tables on their first growth; 0 unknown
    // Kept by the link pipeline, which fills them on first use (zeroed is the valid start):
    int base_plain; // BASE_UNKNOWN, or whether page_url's folder path has a "." or ".." segment
    char *url;      // scratch for resolved URLs, url_cap bytes; owned
    size_t url_cap;
    tok_hook hook; // given to the lexer of a layout parser, or NULL (see kpdlp_parse)
    void *hook_arg;
    const kpdlp_feed *feed; // while the page is still arriving (kpdlp_parse_fed), else NULL
    // Set by a reader when the page ended before its listing's element (its pre, table or list) closed
    // and before the document did: the page was cut off there, and its rows so far are no listing.
    int ended_inside;
    // Rows offered but not yet looked up in the name index, oldest at held_at: a lookup waits a few rows
    // for its slot, which index_prefetch started loading. Used between begin_rows and end_rows only.
    struct held_row {
        char *name;
        size_t nn;
        uint64_t hv;
        long long size;
        char *date;
        int is_dir;
    };
    static constexpr size_t k_held = 8;
    held_row held[k_held];
    size_t held_n, held_at;
    int holding;
    // Set while a stretch of rows is read ahead of the listing (lp_pre.cpp): rows are kept here in page
    // order instead of being looked up, for the listing's own pass to offer later.
    held_row *collect;
    size_t collect_n, collect_cap;
};

// The lexer a layout reader walks the page with: the page's bytes, the hook and the feed of c.
inline lexer page_lexer(const pctx *c, const char *html, size_t len)
{
    return lexer{html, html + len, c->hook, c->hook_arg, c->feed};
}

// Frees the date texts of the listed entries, the dates array, the name index and the URL scratch, and
// zeroes those fields. Leaves out (and its entries) alone; call it before kpdlp_free(out), as it reads
// out->count.
void pctx_free(pctx *c);

// 1 when the n bytes are an acceptable entry name: not empty, not "." or "..", no byte below 0x20, no
// 0x7F, no "/", and well-formed UTF-8.
int name_ok(const char *s, size_t n);

// Keyed hash of a name for the index; the key is random per process, so collisions cannot be planned.
uint64_t name_hash(const char *s, size_t n);

// Offers one entry. name and date (either may be NULL) are heap strings that pass to the call: moved into
// the pools or freed. 0 when stored or counted as rejected (bad or too long name, duplicate); KPDLP_E_TOOMANY when the
// row limit is reached; KPDLP_E_OOM when memory runs out. A non-zero result ends the parse.
int add_entry(pctx *c, char *name, int is_dir, long long size, char *date);
// The name's hash for add_hashed_entry; also starts loading its index slot, so that the cache miss of a
// large index overlaps the work done before the entry is offered.
uint64_t index_prefetch(const pctx *c, const char *name, size_t nn);
// add_entry for a name of nn bytes (its strlen) that already passed name_ok, with its hash hv (from
// index_prefetch or name_hash) already computed; name is a text of c->out->names_, date (or NULL) one of
// c->date_pool. A text of a row that is not stored stays in its pool unused.
int add_hashed_entry(pctx *c, char *name, size_t nn, uint64_t hv, int is_dir, long long size, char *date);
// Between the two, rows are held back a few at a time before they are looked up (see pctx::held): the
// listing and the counts are only complete after end_rows. For readers that do not look at the entries
// they added. end_rows takes the reader's result and gives the result of the whole read: rc, or the
// result of the last rows when rc is 0; the held rows are dropped when rc is not 0.
void begin_rows(pctx *c);
int end_rows(pctx *c, int rc);
// Starts loading the index slot of a row of hash hv, which add_hashed_entry will look up soon.
void index_prefetch_hv(const pctx *c, uint64_t hv);
// Drops the held rows unread and ends the holding (pctx_free does it).
void drop_held(pctx *c);

} // namespace kpdlp
