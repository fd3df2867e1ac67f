// The entry table of the listing parser: the limits of a parse, its state (pctx: the entry table and the
// pass that fills it), the name check and index, and add_entry, the one door into a listing. Nothing here is exported.
#pragma once

#include "core/tokens.h"

namespace kpdlp {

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

// A row on its way into a listing: name is a text of the listing's names pool, nn bytes (its strlen)
// that passed name_ok, hv its name_hash; date is a text of the date pool, or NULL.
struct row {
    char *name;
    size_t nn;
    uint64_t hv;
    long long size;
    char *date;
    int is_dir;
    // A date its reader valued already, in place of a text (date NULL): mtime_ms in mtime.
    bool valued = false;
    long long mtime = -1;
};

// Where a reader's rows go instead of the entry table (see pctx::sink): offer takes one row and gives 0,
// or a failure that ends the read (KPDLP_E_OOM, KPDLP_E_TOOMANY). The texts of a row it drops stay in
// their pools unused.
struct row_sink {
    int (*offer)(row_sink *self, const row &r);
};

// The entry table of one parse: the listing being filled, the date texts beside its entries and the name
// index over them. Its functions read nothing of the pass that fills it.
struct entry_table {
    const kpdlp_limits *lim; // effective limits (defaults filled in)
    kpdlp_listing *out;      // the listing being filled: entries, counts, the names' pool
    char **dates;            // parallel to entries, same capacity: decoded date text (in date_pool) or NULL; owned
    strpool date_pool;       // the date texts
    // An entry holds a date valued by its reader (row::valued): a text read as a date, as the page's order
    // of dates counts it, though dates holds none for it.
    int dates_valued;
    size_t *hash;    // name index of hcap slots: 0 empty, else entry index + 1 (low bits, see core/entries.cpp); owned
    size_t hcap;     // 0 or a power of two >= 256; never more than half full
    size_t page_len; // bytes of the page, to size the tables on their first growth; 0 unknown
    // Rows offered but not yet looked up in the name index, oldest at held_at: a lookup waits a few rows
    // for its slot, which index_prefetch started loading. Used between begin_rows and end_rows only.
    static constexpr size_t k_held = 8;
    row held[k_held];
    size_t held_n, held_at;
    int holding;
};

struct gscan;

// State of one parse: its entry table and the pass of a layout reader that fills it. The driver zeroes
// it, sets lim, page_url and out, and calls pctx_free at the end whatever the outcome.
struct pctx : entry_table {
    const char *page_url; // base of every href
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
    // Where add_hashed_entry sends rows: NULL for the entry table, else a sink of the reader's (a reader
    // that reads part of the page ahead keeps its rows in order for the pass to offer later).
    row_sink *sink;
    // The general reader's gathering pass over the page, made while the page was marked (decide/guess.cpp)
    // so that a page it reads is tokenized once: the reader takes it instead of gathering again. NULL when
    // none was made; owned, freed by the driver once the plan has run (drop_rows leaves it).
    gscan *gathered;
    // The day/month order a reader's server writes when it pads neither (KPDLP_DATE_MDY or _DMY), or
    // KPDLP_DATE_NONE: settles year-last dates that neither the page nor the caller's hint settles.
    int date_fallback;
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
uint64_t index_prefetch(const entry_table *t, const char *name, size_t nn);
// add_entry for a name of nn bytes (its strlen) that already passed name_ok, with its hash hv (from
// index_prefetch or name_hash) already computed; name is a text of c->out->names_, date (or NULL) one of
// c->date_pool. The row goes to c->sink when there is one, else to the entry table (add_row). A text of a
// row that is not stored stays in its pool unused.
int add_hashed_entry(pctx *c, char *name, size_t nn, uint64_t hv, int is_dir, long long size, char *date);
// add_hashed_entry for a row whose date text its reader has valued already, as resolve_dates would (a
// shape whose value needs no page order): mtime_ms, -1 for a date that names no time.
int add_valued_entry(pctx *c, char *name, size_t nn, uint64_t hv, int is_dir, long long size, long long mtime_ms);
// Stores a row in the entry table, or counts it as rejected; results as add_entry.
int add_row(entry_table *t, const row &r);
// Between the two, rows are held back a few at a time before they are looked up (see entry_table::held): the
// listing and the counts are only complete after end_rows. For readers that do not look at the entries
// they added. end_rows takes the reader's result and gives the result of the whole read: rc, or the
// result of the last rows when rc is 0; the held rows are dropped when rc is not 0.
void begin_rows(entry_table *t);
int end_rows(entry_table *t, int rc);
// Starts loading the index slot of a row of hash hv, which add_hashed_entry will look up soon.
void index_prefetch_hv(const entry_table *t, uint64_t hv);
// Drops the held rows unread and ends the holding (pctx_free does it).
void drop_held(entry_table *t);

// Drops the rows read so far (entries, dates, index, counts), keeping the dialect and variant.
void drop_rows(pctx *c);

// How add_text_entry reads a name's bytes.
enum { NAME_RAW = 0, NAME_HTML = 1 };

// Offers the entry named by the n bytes at s (NAME_HTML: decoded as HTML; NAME_RAW: as they are, for
// pages that write names unescaped). A trailing "/" is dropped and makes the entry a folder; so does
// is_dir. size is the exact byte count or -1; date (dn bytes, copied) is the raw date text or NULL. A name
// holding a NUL or a reference to no character is rejected. Result as add_entry.
int add_text_entry(pctx *c, const char *s, size_t n, int how, int is_dir, long long size, const char *date, size_t dn);

} // namespace kpdlp
