// The general reader's one pass over a page: every link with the unit it stands in and every text and
// value attribute of those units, in page order. Nothing is decoded or resolved here; the pass only
// keeps views into the page, so its cost is the tokenizer's plus a few array appends per token.
#include <stdlib.h>
#include <string.h>

#include "general/general.h"
#include "layouts/layouts.h"

namespace kpdlp {

namespace {

/***  Growable arrays  ***/

// First sizes from the page's length (kptune.h tells why these).
constexpr size_t k_records_first = KPDLP_GATHER_FIRST;
constexpr size_t k_unit_bytes = KPDLP_UNIT_BYTES;
constexpr size_t k_link_bytes = KPDLP_LINK_BYTES;
constexpr size_t k_piece_bytes = KPDLP_PIECE_BYTES;

// Appends one zeroed record to *a (n used of cap): its index, or SIZE_MAX when memory runs out. The first
// growth takes first records, each after it doubles.
template <class T> size_t push(T **a, size_t *n, size_t *cap, size_t first)
{
    if (*n == *cap) {
        size_t nc = *cap ? *cap * 2 : first;
        if (nc < *cap || nc > SIZE_MAX / sizeof(T))
            return SIZE_MAX;
        T *na = (T *)realloc(*a, nc * sizeof(T));
        if (!na)
            return SIZE_MAX;
        *a = na;
        *cap = nc;
    }
    memset(&(*a)[*n], 0, sizeof(T));
    return (*n)++;
}

/***  Element stack  ***/

constexpr int k_depth = 128; // deeper nesting shares the innermost frame: no page of a listing nests so

struct frame {
    const char *name;
    size_t nn;
    uint64_t sig;  // the names of the element and its ancestors
    uint32_t unit; // index + 1 of the unit it holds (a row, an item, a container's current run), or 0
    uint8_t kind;  // U_ROW, U_ITEM, U_RUN (a container), or 0 for an inline element
    uint8_t pre;
    uint8_t nav;     // a heading, nav, header or footer, or inside one: its links are breadcrumbs and menus
    uint8_t listing; // a pre, table or list: open at the page's end, it was cut there
    uint16_t id;     // of its name (name_info): frames are told apart by it, not by their names' bytes
    // Kept at each frame so that finding the unit of a token does not walk the stack: the innermost
    // frame, this one or below, that is a pre, a row or an item, and the innermost container (indexes
    // into the stack, -1 for none), and whether a row or an item is open at all.
    int16_t unit_at, run_at;
    uint8_t in_row;
};

struct walker {
    const pctx *c;
    gscan *s;
    frame st[k_depth];
    int depth;
    uint32_t line; // the unit of the current line of a pre, or 0
    int pres;      // pre elements among the open frames: texts inside one are split into lines
    int in_a;      // inside a link: its texts are the link's
    size_t units_first, links_first, pieces_first; // first sizes of the tables (first_size)
    size_t link_at;                                // that link's index
    int in_title;                                  // inside title, h1 or h2
    const char *origin;                            // the page URL's scheme and authority
    size_t on;
    const char *folder; // the path of the page's folder, up to its last "/"
    size_t fn;
    size_t sn; // on a script's page (a URL with a query), the length of its path from folder on, else 0
    int lost;
};

uint64_t mix(uint64_t h, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ lc((unsigned char)s[i])) * 0x100000001b3ULL;
    return (h ^ 0xff) * 0x100000001b3ULL;
}

/***  Tag names  ***/

// What a tag name is to the pass, found once per tag instead of a string compare per question.
enum : uint32_t {
    N_INLINE = 1u << 0,   // formats text inside a cell; any other element bounds a cell of an item or a run
    N_VOID = 1u << 1,     // has no closing tag
    N_NAV = 1u << 2,      // a heading, nav, header or footer: its links are breadcrumbs and menus
    N_TITLE = 1u << 3,    // a title, top heading or table heading, read for "Index of"
    N_ROW = 1u << 4,      // tr
    N_ITEM = 1u << 5,     // li
    N_PRE = 1u << 6,      // pre
    N_CELL = 1u << 7,     // td, th
    N_A = 1u << 8,        // a
    N_IMG = 1u << 9,      // img
    N_BR = 1u << 10,      // br
    N_META = 1u << 11,    // meta
    N_END = 1u << 12,     // body, html: closing one ends the document
    N_SPAN = 1u << 13,    // span: a grid's cells are often spans
    N_LISTING = 1u << 14, // pre, table, ul, ol: an element a listing stands in
    N_KNOWN = 1u << 15    // an element of HTML; one of no HTML version (a server's own, as <size>) formats text
};

struct tag_word {
    const char *name;
    size_t len;
    uint32_t flags;
};

// Every listed name is an element of HTML: N_KNOWN.
#define TW(s, f)                                                                                                       \
    {                                                                                                                  \
        s, sizeof s - 1, (f) | N_KNOWN                                                                                 \
    }
constexpr tag_word k_tag_words[] = {
    TW("a", N_INLINE | N_A),
    TW("b", N_INLINE),
    TW("i", N_INLINE),
    TW("em", N_INLINE),
    TW("strong", N_INLINE),
    TW("span", N_INLINE | N_SPAN),
    TW("font", N_INLINE),
    TW("small", N_INLINE),
    TW("big", N_INLINE),
    TW("tt", N_INLINE),
    TW("code", N_INLINE),
    TW("u", N_INLINE),
    TW("s", N_INLINE),
    TW("img", N_INLINE | N_VOID | N_IMG),
    TW("abbr", N_INLINE),
    TW("time", N_INLINE),
    TW("sup", N_INLINE),
    TW("sub", N_INLINE),
    TW("bdi", N_INLINE),
    TW("nobr", N_INLINE),
    TW("wbr", N_INLINE | N_VOID),
    TW("br", N_VOID | N_BR),
    TW("hr", N_VOID),
    TW("input", N_VOID),
    TW("meta", N_VOID | N_META),
    TW("link", N_VOID),
    TW("source", N_VOID),
    TW("col", N_VOID),
    TW("area", N_VOID),
    TW("base", N_VOID),
    TW("embed", N_VOID),
    TW("param", N_VOID),
    TW("track", N_VOID),
    TW("h1", N_NAV | N_TITLE),
    TW("h2", N_NAV | N_TITLE),
    TW("h3", N_NAV),
    TW("nav", N_NAV),
    TW("header", N_NAV),
    TW("footer", N_NAV),
    TW("title", N_TITLE),
    TW("tr", N_ROW),
    TW("li", N_ITEM),
    TW("pre", N_PRE | N_LISTING),
    TW("td", N_CELL),
    TW("th", N_CELL | N_TITLE), // a table may head its rows "Index of /d"
    TW("body", N_END),
    TW("html", N_END),
    TW("table", N_LISTING),
    TW("ul", N_LISTING),
    TW("ol", N_LISTING),
    // The other elements of HTML, old ones included: each is a container, as any name above without
    // N_INLINE.
    TW("head", 0),
    TW("style", 0),
    TW("script", 0),
    TW("noscript", 0),
    TW("template", 0),
    TW("slot", 0),
    TW("main", 0),
    TW("section", 0),
    TW("article", 0),
    TW("aside", 0),
    TW("address", 0),
    TW("h4", 0),
    TW("h5", 0),
    TW("h6", 0),
    TW("hgroup", 0),
    TW("p", 0),
    TW("blockquote", 0),
    TW("dl", 0),
    TW("dt", 0),
    TW("dd", 0),
    TW("menu", 0),
    TW("figure", 0),
    TW("figcaption", 0),
    TW("div", 0),
    TW("search", 0),
    TW("cite", 0),
    TW("q", 0),
    TW("dfn", 0),
    TW("ruby", 0),
    TW("rt", 0),
    TW("rp", 0),
    TW("data", 0),
    TW("var", 0),
    TW("samp", 0),
    TW("kbd", 0),
    TW("mark", 0),
    TW("bdo", 0),
    TW("ins", 0),
    TW("del", 0),
    TW("picture", 0),
    TW("iframe", 0),
    TW("object", 0),
    TW("video", 0),
    TW("audio", 0),
    TW("map", 0),
    TW("svg", 0),
    TW("math", 0),
    TW("canvas", 0),
    TW("caption", 0),
    TW("colgroup", 0),
    TW("tbody", 0),
    TW("thead", 0),
    TW("tfoot", 0),
    TW("form", 0),
    TW("label", 0),
    TW("button", 0),
    TW("select", 0),
    TW("datalist", 0),
    TW("optgroup", 0),
    TW("option", 0),
    TW("textarea", 0),
    TW("output", 0),
    TW("progress", 0),
    TW("meter", 0),
    TW("fieldset", 0),
    TW("legend", 0),
    TW("details", 0),
    TW("summary", 0),
    TW("dialog", 0),
    TW("center", 0),
    TW("strike", 0),
    TW("marquee", 0),
    TW("frame", 0),
    TW("frameset", 0),
    TW("noframes", 0),
    TW("dir", 0),
    TW("applet", 0),
    TW("basefont", 0),
    TW("blink", 0),
    TW("acronym", 0),
    TW("listing", 0),
    TW("xmp", 0),
    TW("plaintext", 0),
};
#undef TW

// The first 8 bytes of a name as one number, lower-cased: the key of the tag table.
constexpr uint64_t name_key(const char *s, size_t n)
{
    uint64_t k = 0;
    for (size_t i = 0; i < n && i < 8; i++)
        k |= (uint64_t)k_lc[(unsigned char)s[i]] << (8 * i);
    return k;
}

constexpr size_t k_tag_slots = 512; // a power of two above twice the words: probes stay short

constexpr size_t tag_slot(uint64_t k) { return (size_t)((k * 0x9e3779b97f4a7c15ULL) >> 55); }

struct tag_table {
    uint64_t key[k_tag_slots]; // the name's first 8 bytes
    uint8_t len[k_tag_slots];  // with the key: "a" and "a\0" share a key
    const char *name[k_tag_slots];
    uint32_t flags[k_tag_slots];
    bool dup; // a word listed twice (the static_assert below refuses it)
};

constexpr tag_table make_tag_table()
{
    tag_table t{};
    for (const tag_word &w : k_tag_words) {
        uint64_t k = name_key(w.name, w.len);
        size_t h = tag_slot(k);
        while (t.key[h] && t.key[h] != k)
            h = (h + 1) & (k_tag_slots - 1);
        t.dup |= t.key[h] == k;
        t.key[h] = k;
        t.len[h] = (uint8_t)w.len;
        t.name[h] = w.name;
        t.flags[h] = w.flags;
    }
    return t;
}

constexpr tag_table k_tags = make_tag_table();
static_assert(!k_tags.dup, "a tag name is listed twice");
static_assert(sizeof k_tag_words / sizeof k_tag_words[0] * 2 <= k_tag_slots);

// What the tag table knows of a name: its N_ flags (N_INLINE alone for a name HTML does not define),
// and its slot + 1, the same for every spelling of one listed name (0 for any other name).
struct tag_info {
    uint32_t flags;
    uint16_t id;
};

constexpr tag_info name_info(const char *s, size_t n)
{
    if (!n || n > 10)
        return {N_INLINE, 0};
    uint64_t k = name_key(s, n);
    for (size_t h = tag_slot(k); k_tags.key[h]; h = (h + 1) & (k_tag_slots - 1))
        if (k_tags.key[h] == k && k_tags.len[h] == n) {
            for (size_t i = 8; i < n; i++)
                if (k_lc[(unsigned char)s[i]] != (unsigned char)k_tags.name[h][i])
                    return {N_INLINE, 0};
            return {k_tags.flags[h], (uint16_t)(h + 1)};
        }
    return {N_INLINE, 0};
}

constexpr uint32_t name_flags(const char *s, size_t n) { return name_info(s, n).flags; }

constexpr uint16_t name_id(const char *s) { return name_info(s, __builtin_strlen(s)).id; }

static_assert(name_flags("TD", 2) == (N_CELL | N_KNOWN) &&
              name_flags("Img", 3) == (N_INLINE | N_VOID | N_IMG | N_KNOWN));
static_assert(name_flags("BlockQuote", 10) == N_KNOWN && name_flags("blockquota", 10) == N_INLINE);
static_assert(name_flags("size", 4) == N_INLINE && name_flags("t", 1) == N_INLINE && name_flags("a\0", 2) == N_INLINE);
static_assert(name_id("tr") && name_info("TR", 2).id == name_id("tr") && name_id("td") != name_id("th") &&
              !name_id("size"));

bool void_tag(const tok *t, uint32_t nf) { return (nf & N_VOID) || (t->an && t->a[t->an - 1] == '/'); }

frame *top(walker *w) { return w->depth ? &w->st[w->depth - 1] : nullptr; }

uint32_t new_unit(walker *w, uint64_t sig, int kind)
{
    gscan *s = w->s;
    size_t i = push(&s->units, &s->nu, &s->ucap, w->units_first);
    if (i == SIZE_MAX) {
        w->lost = 1;
        return 0;
    }
    s->units[i].sig = mix(sig, (const char *)&kind, 1);
    s->units[i].kind = (uint8_t)kind;
    return (uint32_t)(i + 1);
}

// The unit the next token belongs to, made when it does not exist yet: the line of a pre, the nearest row
// or item, else the current run of the nearest container. 0 outside any (or when memory ran out).
uint32_t unit_here(walker *w)
{
    const frame *t = top(w);
    if (!t)
        return 0;
    // Inside a row or an item, a container of the cell (a p, a div) is part of that row.
    int i = t->unit_at, j = t->in_row ? -1 : t->run_at;
    if (i > j) {
        const frame &f = w->st[i];
        if (!f.pre)
            return f.unit;
        if (!w->line)
            w->line = new_unit(w, f.sig, U_LINE);
        return w->line;
    }
    if (j < 0)
        return 0;
    frame &f = w->st[j];
    if (!f.unit)
        f.unit = new_unit(w, f.sig, U_RUN);
    return f.unit;
}

// The container frame whose run the next token joins, or NULL (inside a row or item, or a pre is nearer).
frame *run_frame(walker *w)
{
    const frame *t = top(w);
    if (!t || t->in_row || t->run_at < t->unit_at)
        return nullptr;
    return t->run_at >= 0 ? &w->st[t->run_at] : nullptr;
}

void add_piece(walker *w, uint32_t u, int kind, const char *p, size_t n)
{
    if (!u || !n)
        return;
    gscan *s = w->s;
    if (s->np == 0 && push(&s->pieces, &s->np, &s->pcap, w->pieces_first) == SIZE_MAX) { // piece 0 stays unused
        w->lost = 1;
        return;
    }
    size_t i = push(&s->pieces, &s->np, &s->pcap, w->pieces_first);
    if (i == SIZE_MAX) {
        w->lost = 1;
        return;
    }
    gunit &un = s->units[u - 1];
    gpiece &pc = s->pieces[i];
    pc.s = p;
    pc.n = n > 0xffffffffu ? 0xffffffffu : (uint32_t)n;
    pc.kind = (uint8_t)kind;
    // A line's columns: what stands before its first link, the link, what follows it.
    pc.cell = un.kind == U_LINE ? (uint16_t)(un.nlinks * 2 - (kind == P_LINK_TEXT && un.nlinks)) : un.cols;
    if (un.last)
        s->pieces[un.last].next = (uint32_t)i;
    else
        un.first = (uint32_t)i;
    un.last = (uint32_t)i;
}

/***  Attributes  ***/

bool word_dir(const char *v, size_t vn)
{
    for (size_t i = 0; i + 3 <= vn; i++) {
        if (!ci_eqn(v + i, 3, "dir"))
            continue;
        bool before = i == 0 || !is_alpha((unsigned char)v[i - 1]);
        bool after = i + 3 == vn || !is_alpha((unsigned char)v[i + 3]) || ci_prefix(v + i, vn - i, "directory");
        if (before && after)
            return true;
    }
    for (size_t i = 0; i + 6 <= vn; i++)
        if (ci_eqn(v + i, 6, "folder"))
            return true;
    return false;
}

// The attributes the pass reads.
enum {
    A_HREF,
    A_DATA_HREF,
    A_DATA_SIZE,
    A_DATA_SORT,
    A_DATA_ORDER,
    A_TITLE,
    A_DATETIME,
    A_CLASS,
    A_ALT,
    A_SRC,
    A_CONTENT,
    A_CHARSET,
    A_SORTKEY,
    A_COUNT
};

// The raw values (views into the page) of a tag's attributes of those names, each the first of its name
// ignoring ASCII case, as get_attr gives it; v[k] is NULL when the tag has none.
struct attrs {
    const char *v[A_COUNT];
    size_t n[A_COUNT];
    unsigned found; // bit k set when v[k] is
};

// The attributes that give a unit a value or a cue (take_attrs): most tags have none of them.
constexpr unsigned k_value_attrs = 1u << A_DATA_SIZE | 1u << A_DATA_SORT | 1u << A_DATA_ORDER | 1u << A_SORTKEY |
                                   1u << A_TITLE | 1u << A_DATETIME | 1u << A_CLASS | 1u << A_ALT | 1u << A_SRC;

// The A_ index of an attribute name, or -1.
int attr_index(const char *s, size_t n)
{
    switch (n) {
    case 3: return ci_eqn(s, n, "alt") ? A_ALT : ci_eqn(s, n, "src") ? A_SRC : -1;
    case 4: return ci_eqn(s, n, "href") ? A_HREF : -1;
    case 5: return ci_eqn(s, n, "class") ? A_CLASS : ci_eqn(s, n, "title") ? A_TITLE : -1;
    case 7: return ci_eqn(s, n, "content") ? A_CONTENT : ci_eqn(s, n, "charset") ? A_CHARSET : -1;
    case 8: return ci_eqn(s, n, "datetime") ? A_DATETIME : -1;
    case 9:
        return ci_eqn(s, n, "data-size")   ? A_DATA_SIZE
               : ci_eqn(s, n, "data-sort") ? A_DATA_SORT
               : ci_eqn(s, n, "data-href") ? A_DATA_HREF
                                           : -1;
    case 10: return ci_eqn(s, n, "data-order") ? A_DATA_ORDER : -1;
    case 19: return ci_eqn(s, n, "sorttable_customkey") ? A_SORTKEY : -1;
    default: return -1;
    }
}

// Reads every attribute the pass wants in one walk over the tag, where a get_attr per name would walk it
// once each: the walk is get_attr's own (next_attr), so each value is the one get_attr would give.
void read_attrs(const tok *t, attrs *a)
{
    for (int k = 0; k < A_COUNT; k++)
        a->v[k] = nullptr;
    a->found = 0;
    if (!t->a)
        return;
    const char *p = t->a, *e = t->a + t->an;
    attr at;
    while (next_attr(&p, e, &at)) {
        int k = at.nn ? attr_index(at.name, at.nn) : -1;
        if (k >= 0 && !a->v[k]) {
            a->v[k] = at.v;
            a->n[k] = at.vn;
            a->found |= 1u << k;
        }
    }
}

bool has(const attrs *a, int k, const char **v, size_t *vn)
{
    if (!a->v[k])
        return false;
    *v = a->v[k];
    *vn = a->n[k];
    return true;
}

// Values and cues an element's attributes give the unit it stands in.
void take_attrs(walker *w, uint32_t u, uint32_t nf, const attrs *a)
{
    if (!u || !(a->found & k_value_attrs))
        return;
    const char *v;
    size_t vn;
    if (has(a, A_DATA_SIZE, &v, &vn) || has(a, A_DATA_SORT, &v, &vn) || has(a, A_DATA_ORDER, &v, &vn) ||
        has(a, A_SORTKEY, &v, &vn))
        add_piece(w, u, P_SIZE_ATTR, v, vn);
    if (has(a, A_TITLE, &v, &vn) && attr_bytes(v, vn) >= 0)
        add_piece(w, u, P_SIZE_ATTR, v, vn);
    if (has(a, A_DATETIME, &v, &vn))
        add_piece(w, u, P_TIME_ATTR, v, vn);
    if (has(a, A_CLASS, &v, &vn) && word_dir(v, vn))
        add_piece(w, u, P_DIR_CUE, v, vn);
    if (nf & N_IMG) {
        // The icon's file names its kind better than an alt text some scripts write on every icon.
        const char *sv;
        size_t sn;
        bool named = has(a, A_SRC, &sv, &sn) && sn && !ci_prefix(sv, sn, "data:");
        if (!named && has(a, A_ALT, &v, &vn) && word_dir(v, vn) && !ci_eqn(v, vn, "[PARENTDIR]"))
            add_piece(w, u, P_DIR_CUE, v, vn);
        if (has(a, A_SRC, &v, &vn) && vn < 512) {
            const char *b = v + vn;
            while (b > v && b[-1] != '/')
                b--;
            if (word_dir(b, (size_t)(v + vn - b)) && !ci_prefix(b, (size_t)(v + vn - b), "back"))
                add_piece(w, u, P_DIR_CUE, b, (size_t)(v + vn - b));
        }
    }
}

/***  Links  ***/

bool starts(const char *h, size_t n, const char *w) { return ci_prefix(h, n, w); }

} // namespace

// A query link that sorts the page, as opposed to one that opens another folder (?dir=sub).
bool sort_query(const char *h, size_t n)
{
    static const char *const k[] = {"?C=", "?sort", "?order", "?O=", "?S=", "?M=", "?N=", "?D=", "?by=", "?s="};
    for (const char *w : k)
        if (starts(h, n, w))
            return true;
    return false;
}

namespace {

// What a link is written as: L_NAV for navigation whatever it resolves to (sort links, fragments, other
// schemes, the parent and the folder's ancestors, the page itself); L_OUT for a link that leaves the folder
// for elsewhere (another origin, another folder's path, a script's query); L_CHILD for the rest, which may
// name a child.
int link_class(const walker *w, const char *h, size_t n)
{
    while (n && is_sp((unsigned char)*h))
        h++, n--;
    if (!n || *h == '#')
        return L_NAV;
    if (*h == '?')
        return sort_query(h, n) ? L_NAV : L_OUT;
    if (starts(h, n, "javascript:") || starts(h, n, "mailto:") || starts(h, n, "data:"))
        return L_NAV;
    if ((n == 2 && !memcmp(h, "..", 2)) || starts(h, n, "../") || (n == 1 && *h == '.') ||
        (n == 2 && !memcmp(h, "./", 2)))
        return L_NAV;
    // The script's own path on its page, written alone or from the root: the way to its first page.
    if (w->sn && n == w->sn - w->fn && !memcmp(h, w->folder + w->fn, n))
        return L_NAV;
    const char *path = nullptr;
    size_t pn = 0;
    if (*h == '/' && !(n > 1 && h[1] == '/')) {
        path = h;
        pn = n;
    } else if (starts(h, n, "http://") || starts(h, n, "https://") || starts(h, n, "//")) {
        const char *o = w->origin;
        size_t on = w->on;
        if (*h == '/') { // scheme-relative: compare from the "//"
            const char *sl = (const char *)memchr(o, '/', on);
            if (sl) {
                on -= (size_t)(sl - o);
                o = sl;
            }
        }
        if (!(n >= on && ci_eqn_n(h, on, o, on) && (n == on || h[on] == '/')))
            return L_OUT;
        path = n == on ? "/" : h + on;
        pn = n == on ? 1 : n - on;
    }
    if (path && w->sn && pn == w->sn && !memcmp(path, w->folder, pn))
        return L_NAV;
    if (!path)
        return memchr(h, '?', n) && !memchr(h, '/', (size_t)((const char *)memchr(h, '?', n) - h)) ? L_OUT : L_CHILD;
    // An absolute path: inside the folder it may name a child; one of the folder's ancestors is the
    // parent or a breadcrumb; any other is elsewhere.
    size_t in = pn > w->fn && memcmp(path, w->folder, w->fn) ? decoded_prefix(path, pn, w->folder, w->fn) : w->fn;
    if (in && pn > in)
        return L_CHILD;
    if (pn <= w->fn && !memcmp(path, w->folder, pn))
        return L_NAV;
    return L_OUT;
}

void open_link(walker *w, uint32_t nf, const attrs *a)
{
    const char *v;
    size_t vn;
    // A script's page may link its folders by data-href alone, followed by its own code.
    if (!has(a, A_HREF, &v, &vn) && !has(a, A_DATA_HREF, &v, &vn))
        return;
    if ((vn == 2 && !memcmp(v, "..", 2)) || (vn == 3 && !memcmp(v, "../", 3)))
        w->s->index_title = 1;
    // A new link in a container's run starts the next run, unless it is the run's own link again (an
    // icon and a name both linking the entry).
    if (frame *f = run_frame(w)) {
        if (f->unit) {
            gunit &un = w->s->units[f->unit - 1];
            if (un.nlinks) {
                const glink &l = w->s->links[un.link - 1];
                if (!(l.hn == vn && !memcmp(l.href, v, vn)))
                    f->unit = 0;
            }
        }
    }
    uint32_t u = unit_here(w);
    if (!u)
        return;
    gscan *s = w->s;
    size_t i = push(&s->links, &s->nl, &s->lcap, w->links_first);
    if (i == SIZE_MAX) {
        w->lost = 1;
        return;
    }
    glink &l = s->links[i];
    l.href = v;
    l.hn = vn > 0xffffffffu ? 0xffffffffu : (uint32_t)vn;
    frame *tf = top(w);
    int k = link_class(w, v, vn);
    l.nav_child = tf && tf->nav && k == L_CHILD;
    if (tf && tf->nav)
        k = L_NAV;
    l.cls = (uint8_t)k;
    gunit &un = s->units[u - 1];
    l.cell = un.kind == U_LINE ? (uint16_t)(un.nlinks * 2 + 1) : un.cols;
    if (!un.nlinks)
        un.link = (uint32_t)(i + 1);
    un.nlinks++;
    un.child |= k == L_CHILD;
    un.out |= k == L_OUT;
    w->in_a = 1;
    w->link_at = i;
    take_attrs(w, u, nf, a);
}

/***  Tokens  ***/

void charset_of(walker *w, const attrs *a)
{
    const char *v;
    size_t vn;
    if (!has(a, A_CONTENT, &v, &vn) && !has(a, A_CHARSET, &v, &vn))
        return;
    for (size_t i = 0; i < vn; i++)
        if (ci_prefix(v + i, vn - i, "iso-8859-1") || ci_prefix(v + i, vn - i, "windows-1252") ||
            ci_prefix(v + i, vn - i, "latin1"))
            w->s->latin1 = 1;
}

// Closes the frames from i on, as a closing tag of frame i would.
void close_from(walker *w, int i)
{
    for (int k = i; k < w->depth; k++) {
        w->pres -= w->st[k].pre;
        if (w->st[k].pre)
            w->line = 0;
    }
    w->depth = i;
}

// The end tags HTML leaves out: a tr ends the open row of its table, a td or th the open cell of its
// row, an li the open item of its list ("<tr><td>a<tr><td>b" are two rows, not one inside the other).
struct implied {
    uint16_t self, other; // the elements a tag of this kind ends (other: 0 for none)
    uint16_t bound[3];    // the elements its search stops at
};

void implied_close(walker *w, uint32_t nf)
{
    static constexpr implied k_row{name_id("tr"), 0, {name_id("table"), name_id("tbody"), name_id("thead")}},
        k_cell{name_id("td"), name_id("th"), {name_id("tr"), name_id("table"), name_id("table")}},
        k_item{name_id("li"), 0, {name_id("ul"), name_id("ol"), name_id("ol")}};
    const implied *k = (nf & N_ROW) ? &k_row : (nf & N_CELL) ? &k_cell : (nf & N_ITEM) ? &k_item : nullptr;
    if (!k)
        return;
    for (int i = w->depth - 1; i >= 0; i--) {
        uint16_t id = w->st[i].id;
        if (id == k->bound[0] || id == k->bound[1] || id == k->bound[2])
            return;
        if (id == k->self || (k->other && id == k->other)) {
            close_from(w, i);
            return;
        }
    }
}

void push_frame(walker *w, const tok *t, uint32_t nf, uint16_t id)
{
    implied_close(w, nf);
    if (w->depth == k_depth)
        return;
    frame *p = top(w);
    frame f{};
    f.name = t->s;
    f.nn = t->n;
    f.id = id;
    // A listed name mixes in as its id, one step where the bytes take one a byte: every spelling of it has
    // that id, and an id (0x100 and up) is no byte, so the two never stand for each other.
    uint64_t up = p ? p->sig : 0xcbf29ce484222325ULL;
    f.sig = id ? (up ^ (0x100u + id)) * 0x100000001b3ULL : mix(up, t->s, t->n);
    f.nav = (p && p->nav) || (nf & N_NAV);
    f.listing = (nf & N_LISTING) != 0;
    if (nf & N_ROW)
        f.kind = U_ROW;
    else if (nf & N_ITEM)
        f.kind = U_ITEM;
    else if (nf & N_PRE)
        f.pre = 1;
    else if (!(nf & (N_INLINE | N_CELL)))
        f.kind = U_RUN;
    int at = w->depth;
    f.unit_at = f.pre || f.kind == U_ROW || f.kind == U_ITEM ? (int16_t)at : p ? p->unit_at : (int16_t)-1;
    f.run_at = f.kind == U_RUN ? (int16_t)at : p ? p->run_at : (int16_t)-1;
    f.in_row = f.kind == U_ROW || f.kind == U_ITEM || (p && p->in_row);
    w->st[w->depth++] = f;
    frame &n = w->st[w->depth - 1];
    if (n.kind == U_ROW || n.kind == U_ITEM)
        n.unit = new_unit(w, n.sig, n.kind);
    if (n.pre) {
        w->line = 0;
        w->pres++;
    }
}

// Closes the element named by t: the nearest open one of that name among the innermost few (a stray
// closing tag closes nothing).
void pop_frame(walker *w, const tok *t, uint16_t id)
{
    for (int i = w->depth - 1; i >= 0 && i >= w->depth - 8; i--) {
        if (id ? w->st[i].id == id : ci_eqn_n(w->st[i].name, w->st[i].nn, t->s, t->n)) {
            if (w->st[i].pre)
                w->line = 0;
            w->s->listed |= w->st[i].listing;
            for (int k = i; k < w->depth; k++)
                w->pres -= w->st[k].pre;
            w->depth = i;
            return;
        }
    }
}

// The column count of a unit moves on at a cell boundary: a td or th of a row, any element but a
// formatting one elsewhere.
void next_cell(walker *w, const tok *t, uint32_t nf)
{
    uint32_t u = unit_here(w);
    if (!u)
        return;
    gunit &un = w->s->units[u - 1];
    if (un.kind == U_LINE)
        return;
    // A grid's cells are often spans.
    bool bound = un.kind == U_ROW ? (t->type == T_OPEN && (nf & N_CELL)) : !(nf & N_INLINE) || (nf & N_SPAN);
    if (bound && un.cols < 0xffff)
        un.cols++;
}

void on_text(walker *w, const tok *t)
{
    if (w->in_title) {
        const char *s = t->s;
        size_t n = t->n;
        trim(&s, &n);
        if (ci_prefix(s, n, "index of") || ci_prefix(s, n, "directory listing for"))
            w->s->index_title = 1;
    }
    int kind = w->in_a ? P_LINK_TEXT : P_TEXT;
    if (!w->pres) {
        add_piece(w, unit_here(w), kind, t->s, t->n);
        return;
    }
    // A pre's lines: each newline ends one.
    const char *p = t->s, *e = t->s + t->n;
    while (p < e) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(e - p));
        const char *q = nl ? nl : e;
        if (q > p)
            add_piece(w, unit_here(w), kind, p, (size_t)(q - p));
        if (!nl)
            break;
        w->line = 0;
        p = nl + 1;
    }
}

void on_open(walker *w, const tok *t)
{
    tag_info ti = name_info(t->s, t->n);
    uint32_t nf = ti.flags;
    if (nf & N_TITLE)
        w->in_title = 1;
    if (nf & N_BR) {
        w->line = 0;
        return;
    }
    attrs a;
    read_attrs(t, &a);
    if (nf & N_META)
        charset_of(w, &a);
    next_cell(w, t, nf);
    if (nf & N_A) {
        w->s->anchors++;
        open_link(w, nf, &a);
        return;
    }
    gscan *s = w->s;
    if (w->in_a && (nf & N_IMG) && s->nl)
        s->links[w->link_at].img = 1;
    if (!void_tag(t, nf))
        push_frame(w, t, nf, ti.id);
    take_attrs(w, unit_here(w), nf, &a);
}

void on_close(walker *w, const tok *t)
{
    tag_info ti = name_info(t->s, t->n);
    uint32_t nf = ti.flags;
    if (nf & N_A) {
        w->in_a = 0;
        return;
    }
    if (nf & N_TITLE)
        w->in_title = 0;
    if (nf & N_END)
        w->s->closed = 1;
    next_cell(w, t, nf);
    pop_frame(w, t, ti.id);
}

// Records reserved on a table's first growth for a page of len bytes, one per `bytes` of it: a large
// page's tables are then allocated once rather than doubled a dozen times, each doubling a copy once the
// allocator serves them from its heap (as it does after a process's first large free). Room no record
// uses is never touched and costs no memory.
size_t first_size(size_t len, size_t bytes)
{
    size_t n = len / bytes;
    return n > k_records_first ? n : k_records_first;
}

} // namespace

void gscan_free(gscan *s)
{
    free(s->pieces);
    free(s->links);
    free(s->units);
    *s = gscan{};
}

void gathered_free(pctx *c)
{
    if (c->gathered)
        gscan_free(c->gathered);
    free(c->gathered);
    c->gathered = nullptr;
}

int gscan_page(const pctx *c, const char *html, size_t len, gscan *s)
{
    *s = gscan{};
    s->page = html;
    s->len = len;
    size_t i = 0;
    while (i < len && is_sp((unsigned char)html[i]))
        i++;
    if (i < len && (html[i] == '[' || html[i] == '{')) {
        s->json = 1;
        return 0;
    }
    walker *w = (walker *)calloc(1, sizeof(walker));
    if (!w)
        return KPDLP_E_OOM;
    w->c = c;
    w->s = s;
    size_t pl = c->page_len > len ? c->page_len : len;
    w->units_first = first_size(pl, k_unit_bytes);
    w->links_first = first_size(pl, k_link_bytes);
    w->pieces_first = first_size(pl, k_piece_bytes);
    const char *pu = c->page_url;
    const char *ss = strstr(pu, "//");
    const char *pe = ss ? strchr(ss + 2, '/') : nullptr;
    w->origin = pu;
    w->on = pe ? (size_t)(pe - pu) : strlen(pu);
    w->folder = pe ? pe : "/";
    size_t pn = strcspn(w->folder, "?#");
    size_t full = pn;
    while (pn && w->folder[pn - 1] != '/')
        pn--;
    w->fn = pn ? pn : 1;
    w->sn = w->folder[full] == '?' && full > w->fn ? full : 0;
    lexer L = page_lexer(c, html, len);
    tok t;
    for (next_tok(&L, &t); t.type != T_EOF && !w->lost; next_tok(&L, &t)) {
        count_work(1);
        if (t.type == T_TEXT)
            on_text(w, &t);
        else if (t.type == T_OPEN)
            on_open(w, &t);
        else
            on_close(w, &t);
    }
    // A listing's element still open at the end, or a page that ends inside a tag (the tokenizer takes
    // a last "</pre" for a whole one): the page was cut off there.
    size_t e = len;
    while (e && is_sp((unsigned char)html[e - 1]))
        e--;
    s->open_at_end = e && html[e - 1] != '>';
    for (int k = 0; k < w->depth; k++)
        s->open_at_end |= w->st[k].listing;
    int lost = w->lost;
    free(w);
    return lost ? KPDLP_E_OOM : 0;
}

} // namespace kpdlp
