// The general reader: a listing read from the page alone, for pages no reader of a server of its own
// claims. A listing is a template repeated once per entry: a link to a child and, beside it, texts that
// look like a size and a date. One pass gathers every link with the unit it stands in (a table row, a
// line of a pre, a list item, a run of a grid) and the texts of that unit; the units are grouped by
// where they stand in the page, the group with the most links to children is the listing, and its
// columns are classified over all its rows before any entry is made.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "layouts/layouts.h"

namespace kpdlp {

/***  What the pass gathers (general/scan.cpp)  ***/

enum { L_NAV = 0, L_OUT = 1, L_CHILD = 2 }; // what a link is written as (general/scan.cpp)

enum { U_ROW = 1, U_ITEM = 2, U_LINE = 3, U_RUN = 4 }; // tr, li, a line of a pre, a run of a container

// A piece of a unit: a text, or an attribute that tells a value.
enum { P_TEXT = 0, P_LINK_TEXT = 1, P_SIZE_ATTR = 2, P_TIME_ATTR = 3, P_DIR_CUE = 4, P_FILE_CUE = 5 };

struct gpiece {
    const char *s; // view into the page (raw: entities not decoded)
    uint32_t n;
    uint32_t next; // next piece of the unit, 0 for none (piece 0 is never used)
    uint16_t cell; // column of the unit the piece stands in
    uint8_t kind;  // P_
};

struct glink {
    const char *href; // raw value, view into the page
    uint32_t hn;
    uint16_t cell;
    uint8_t img;       // an image inside the link: an icon beside the name
    uint8_t cls;       // L_NAV, L_OUT or L_CHILD: what the href is written as
    uint8_t nav_child; // L_NAV only as it stands in a nav, where it may name a child
};

struct gunit {
    uint64_t sig;         // where the unit stands: its kind and the names of its ancestors
    uint32_t first, last; // its pieces (0: none)
    uint32_t link;        // index + 1 of its first link in the link array, 0 for none
    uint32_t nlinks;
    uint16_t cols; // cell boundaries seen so far: the column of what comes next
    uint8_t kind;  // U_
    uint8_t child; // it has a link that may name a child
    uint8_t out;   // it has a link that leaves the folder for elsewhere (not to the parent)
};

struct gscan {
    const char *page; // the page gathered, len bytes
    size_t len;
    gpiece *pieces;
    size_t np, pcap;
    glink *links;
    size_t nl, lcap;
    gunit *units;
    size_t nu, ucap;
    int latin1;      // the page declares ISO-8859-1 or windows-1252
    int index_title; // a title or heading "Index of ..." or a parent link: a listing's own marks
    int json;        // the page is a JSON document
    int open_at_end; // a pre, table or list was still open where the page ended
    int closed;      // the page closed its body or html element
    int listed;      // a pre, table or list element closed: with no a element on the page, an empty one
    size_t anchors;  // a elements, with an href or not
};

// 1 when the n bytes at h, from a "?" on, are a query that sorts the page ("?C=N;O=D", "?sort=name")
// rather than one that opens another folder ("?dir=sub").
bool sort_query(const char *h, size_t n);

// Gathers the units of the page. 0, or KPDLP_E_OOM (s is freed by gscan_free either way).
int gscan_page(const pctx *c, const char *html, size_t len, gscan *s);
void gscan_free(gscan *s);
// Frees c->gathered (see pctx) and sets it to NULL.
void gathered_free(pctx *c);

// How many bytes at s (n) spell pre (pn bytes) once both are percent-decoded ("/a%26b/" and "/a&b/" are
// one folder to a file server), or 0 when s does not start with it.
size_t decoded_prefix(const char *s, size_t n, const char *pre, size_t pn);

/***  Values (general/cols.cpp)  ***/

// What a text says of an entry.
enum { V_NONE = 0, V_SIZE_EXACT = 1, V_SIZE_ROUND = 2, V_DATE = 4, V_DIR = 8, V_DASH = 16 };

// Classifies the n decoded bytes at s: V_ bits; *bytes is the exact byte count with V_SIZE_EXACT. With
// V_DATE and ms not NULL, *ms is the date's value as resolve_dates gives it where that needs no order of
// the page's dates, else k_ms_ordered.
int classify_text(const char *s, size_t n, long long *bytes, long long *ms = nullptr);
constexpr long long k_ms_ordered = -2; // a date whose value waits for the page's order
// The exact byte count of a size attribute's value ("1234", "1234 bytes"), or -1.
long long attr_bytes(const char *s, size_t n);
// Splits a line of a pre (n decoded bytes) into a date (*ds, *dn; NULL when none), a size (*bytes, -1
// when none is exact; *sized when a size of any kind was read) and a folder cue (*dir).
void split_line(const char *s, size_t n, const char **ds, size_t *dn, long long *bytes, int *sized, int *dir);
// The view of a date text made readable by the date reader: a weekday name in front dropped, Go's time
// text shortened into buf (cap bytes).
const char *date_text(const char *s, size_t *n, char *buf, size_t cap);

/***  The reader (general/general.cpp)  ***/

// Reads the page as the general reader: *found becomes 1 when the page has a listing it can stand by (its
// rows, or an empty folder with a listing's own marks). 0, or KPDLP_E_OOM / KPDLP_E_TOOMANY.
int parse_general(pctx *c, const char *html, size_t len, int *found);
// JSON listings of any shape the reader knows: an array, or an object holding one, of objects with a
// name-like member. 0 with *found, or KPDLP_E_OOM / KPDLP_E_TOOMANY.
int parse_general_json(pctx *c, const char *html, size_t len, int *found);

// What a member of a data listing's entry is, by its key (compared without case, "_" or "-"): K_ (the key
// words stand in general/json.cpp).
enum { K_OTHER, K_NAME, K_SIZE, K_TIME, K_TIME_MS, K_TYPE, K_ISDIR };
int member_kind(const char *s, size_t n);
// A data listing's date text (b->n bytes) made readable by the date reader, in place: a weekday in front
// and ISO's fraction of a second dropped.
void tidy_date(sbuf *b);
// XML listings: a root element holding elements that are entries (general/xml.cpp). 0 with *found, or
// KPDLP_E_OOM / KPDLP_E_TOOMANY.
int parse_general_xml(pctx *c, const char *html, size_t len, int *found);
// Whether the page is an XML document other than XHTML: an XML declaration before a root that is no html
// element.
bool xml_document(const char *html, size_t len);

// A second look at a page that a server's own reader answered as an empty folder: the general reader's
// rows replace that answer when it finds any (or refuses rows: the page then has rows after all); else
// the empty answer stands as it was. 0, or KPDLP_E_OOM / KPDLP_E_TOOMANY.
int general_look(pctx *c, const char *html, size_t len);

} // namespace kpdlp
