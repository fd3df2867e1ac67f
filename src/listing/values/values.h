// Internal pieces of the listing parser that read values out of a page: URL splitting and resolution,
// child names of a folder, byte counts and dates. None of it keeps state; every function takes bytes and
// returns values, so each can be linked and tested alone.
#pragma once

#include <stddef.h>

#include "core/entries.h"

namespace kpdlp {

/***  Links  ***/

// What a link names: no child of the folder, a child, a child refused by the name check, or nothing for want
// of memory.
enum { CHILD_NO = 0, CHILD_YES = 1, CHILD_BAD = -1, CHILD_OOM = -2 };
// Resolves one raw href against the page and takes its child name, for a reader that decides itself
// what a row's link and values are (the general reader): CHILD_YES with *name (a text of the listing's
// pool) and *is_dir set, CHILD_NO (no child of the folder), CHILD_BAD (a child whose name fails the name
// check) or CHILD_OOM.
int href_child(pctx *c, const char *raw, size_t rn, char **name, int *is_dir);

// Offers one link (raw href, not decoded) with the raw texts of its size and date (either may be NULL)
// to the listing of c: counts it as rejected (an href of more than max_href bytes among them) or
// skipped, or hands it to add_entry. Returns 0, or
// KPDLP_E_OOM / KPDLP_E_TOOMANY, which end the parse.
int add_href(pctx *c, const char *raw, size_t rn, const char *size_txt, size_t sn, const char *date_txt, size_t dn);
// Bytes of the URL scratch (pctx::url) that resolving a reference of ref_n bytes against the page needs;
// a scratch of this size for the longest href is never grown.
size_t url_room(const pctx *c, size_t ref_n);

/***  Sizes and dates  ***/

// A keyword of the size and date readers: name is matched over len bytes.
struct kword {
    const char *name;
    size_t len;
    int value;
};

// Group separators of byte counts, as UTF-8 (value unused).
inline constexpr kword k_gsep[] = {
    {" ", 1, 0},
    {"'", 1, 0},
    {",", 1, 0},
    {".", 1, 0},
    {"\xC2\xA0", 2, 0},     // U+00A0 no-break space
    {"\xD9\xAC", 2, 0},     // U+066C Arabic thousands separator
    {"\xE2\x80\x89", 3, 0}, // U+2009 thin space
    {"\xE2\x80\x99", 3, 0}, // U+2019 right single quotation mark
    {"\xE2\x80\xAF", 3, 0}, // U+202F narrow no-break space
};

// Month names, matched ignoring ASCII case; value is the month 1 to 12.
inline constexpr kword k_mon[] = {
    {"jan", 3, 1}, {"feb", 3, 2}, {"mar", 3, 3}, {"apr", 3, 4},  {"may", 3, 5},  {"jun", 3, 6},
    {"jul", 3, 7}, {"aug", 3, 8}, {"sep", 3, 9}, {"oct", 3, 10}, {"nov", 3, 11}, {"dec", 3, 12},
};
inline constexpr kword k_mon_full[] = {
    {"january", 7, 1},   {"february", 8, 2}, {"march", 5, 3},     {"april", 5, 4},
    {"may", 3, 5},       {"june", 4, 6},     {"july", 4, 7},      {"august", 6, 8},
    {"september", 9, 9}, {"october", 7, 10}, {"november", 8, 11}, {"december", 8, 12},
};

// East Asian morning (1) and afternoon (2) markers, matched exactly.
inline constexpr kword k_markers[] = {
    {"\xE5\x8D\x88\xE5\x89\x8D", 6, 1}, // U+5348 U+524D
    {"\xE5\x8D\x88\xE5\xBE\x8C", 6, 2}, // U+5348 U+5F8C
    {"\xE4\xB8\x8A\xE5\x8D\x88", 6, 1}, // U+4E0A U+5348
    {"\xE4\xB8\x8B\xE5\x8D\x88", 6, 2}, // U+4E0B U+5348
    {"\xEC\x98\xA4\xEC\xA0\x84", 6, 1}, // U+C624 U+C804
    {"\xEC\x98\xA4\xED\x9B\x84", 6, 2}, // U+C624 U+D6C4
};

static_assert(name_lens_ok(k_gsep) && name_lens_ok(k_mon) && name_lens_ok(k_mon_full) && name_lens_ok(k_markers));

// Length of the group separator of a byte count at p (1 to 3 bytes), 0 when none starts there; a
// multi-byte separator counts only when all its bytes lie before end.
size_t group_sep_len(const char *p, const char *end);

// The byte count of a size text that writes its unit: "1023 B" and "1023B" (spaces, U+00A0, U+2009 or
// U+202F around) give the view of their digits, with *n set to its length; any other text is handed back
// as it is, for kpdlp_parse_size to read or refuse. A byte count written with a unit is exact; "1.0 KiB"
// and "4.2k" stay refused.
const char *exact_bytes_text(const char *s, size_t *n);

// A time as Go's time.Time String writes it, "2006-01-02 15:04:05.999999999 -0700 MST" (the "+" maybe as
// "&#43;"), made readable for the date reader: the reference decoded, the fraction of a second and the
// zone name after the numeric offset dropped, into buf (cap bytes); *n is updated. A text of another form,
// or one longer than buf, is handed back as it is.
const char *go_time_text(const char *s, size_t *n, char *buf, size_t cap);

// The shape of one date text, as date_shape finds it.
struct dshape {
    long v[8];   // the numbers of the text in order of appearance (at most 9 digits each)
    int nd[8];   // digit count of each number, leading zeros included
    int nn;      // numbers read, 0 to 8
    int mon;     // 1 to 12 when a month name was read, else 0
    int ampm;    // 0 none, 1 morning, 2 afternoon
    int has_off; // 1 when a zone name or a numeric offset was read
    int off_min; // offset in minutes east of UTC, -899 to 899 (0 for a zone name)
    char sep;    // '-', '.', '/' or ' ' following the first number, or 0
    int ok;      // 1 when the whole text was understood
};

// Fills d from the n bytes at s; d->ok tells whether the text was understood. Cannot fail.
void date_shape(const char *s, size_t n, dshape *d);
// 1 when the shape is a numeric date with the year last (no month name, at least 3 numbers, the first two
// of 1 or 2 digits, the third of 4), whose day/month order the page must settle.
int shape_year_last(const dshape *d);
// Milliseconds since 1970-01-01T00:00:00Z of the shape, or -1; order (a KPDLP_DATE_ value) is consulted
// only for year-last shapes, and only KPDLP_DATE_DMY and KPDLP_DATE_MDY read them.
long long date_from_shape(const dshape *d, int order);
// Days from 1970-01-01 to the proleptic Gregorian date y-m-d (m 1 to 12, d 1 to 31); negative before 1970.
long long days_from_civil(long long y, unsigned m, unsigned d);
// Days since 1970-01-01 as a civil date: the inverse of days_from_civil.
void civil_from_days(long long z, long long *y, unsigned *m, unsigned *d);

// Settles date_order and date_hinted of c's listing from all its date texts, then fills every entry's
// mtime_ms from its text in c->dates (entries without one keep -1).
void resolve_dates(pctx *c);

// The count of the n bytes at s when they are 1 to 19 plain digits (no sign, no spaces), else -1.
long long plain_count(const char *s, size_t n);

// The n bytes at s with a leading "Ddd, " weekday dropped (the date reader refuses weekdays): RFC 1123
// "Sun, 02 Feb 2020 02:02:02 GMT" becomes "02 Feb 2020 02:02:02 GMT".
void drop_weekday(const char **s, size_t *n);

} // namespace kpdlp
