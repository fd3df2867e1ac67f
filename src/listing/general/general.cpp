// The general reader: which group of units is the listing, which of its columns hold the size and the
// date, and the entries they give. A page without a repeated structure of links, or whose columns do not
// agree, is refused rather than guessed at: a wrong size or time is worse than none.
#include <stdlib.h>
#include <string.h>

#include "general/general.h"
#include "values/values.h"

namespace kpdlp {

namespace {

/***  Groups  ***/

// The units of one place in the page.
struct group {
    uint64_t sig;
    size_t linked; // units with a link
    size_t child;  // units with a link that may name a child
    size_t out;    // units with a link that leaves the folder for elsewhere
};

// The group of units holding the most links to children (ties: the one with more links); *g zeroed when
// no unit has a link. 0, or KPDLP_E_OOM.
int best_group(const gscan *s, group *best, group *most_out)
{
    *best = group{};
    *most_out = group{};
    size_t cap = 64;
    while (cap < s->nu * 2)
        cap *= 2;
    group *t = (group *)calloc(cap, sizeof *t);
    if (!t)
        return KPDLP_E_OOM;
    for (size_t i = 0; i < s->nu; i++) {
        const gunit &u = s->units[i];
        if (!u.nlinks)
            continue;
        size_t h = (size_t)(u.sig ^ (u.sig >> 29)) & (cap - 1);
        while (t[h].linked && t[h].sig != u.sig)
            h = (h + 1) & (cap - 1);
        group &g = t[h];
        g.sig = u.sig;
        g.linked++;
        g.child += u.child;
        g.out += u.out;
        if (g.out > most_out->out)
            *most_out = g;
        if (g.child > best->child || (g.child == best->child && g.linked > best->linked))
            *best = g;
    }
    free(t);
    return 0;
}

/***  Cells  ***/

constexpr int k_cols = 48; // columns told apart; a row with more keeps the rest unread

// A text of a unit: a view into the page, or into a buffer that holds it joined or decoded.
struct text {
    const char *p = "";
    size_t n = 0;
};

// The pieces of any unit but a line stand in the order of their columns, as a piece's column is the count
// of cell boundaries before it, which only grows: a walk over one column's pieces starts at the first of
// them (or at a piece before it, from) and stops past them. A line's pieces are walked whole: the link
// text's column stands before that of the link's own attributes.
uint32_t col_first(const gscan *s, const gunit &u, int col, uint32_t from = 0)
{
    uint32_t i = from ? from : u.first;
    if (u.kind == U_LINE)
        return u.first;
    while (i && s->pieces[i].cell < col)
        i = s->pieces[i].next;
    return i;
}

bool col_past(const gunit &u, const gpiece &p, int col) { return p.cell > col && u.kind != U_LINE; }

// The decoded text of one column of a unit, in *t: the piece itself when it is the column's only one and
// holds no reference, which is most cells; else joined (and decoded) in *b. from: a piece at or before
// the column's first (0: the unit's first). *links, when not NULL, tells whether the column has link
// text. 0, or -1 when memory runs out.
int cell_text(const gscan *s, const gunit &u, int col, int kind, sbuf *b, text *t, uint32_t from = 0,
              bool *links = nullptr)
{
    const gpiece *one = nullptr;
    size_t pieces = 0;
    bool linked = false;
    uint32_t first = col_first(s, u, col, from);
    for (uint32_t i = first; i && !col_past(u, s->pieces[i], col); i = s->pieces[i].next) {
        const gpiece &p = s->pieces[i];
        if (p.cell != col)
            continue;
        if (p.kind == kind && !pieces++)
            one = &p;
        linked |= p.kind == P_LINK_TEXT;
    }
    if (links)
        *links = linked;
    *t = text{};
    if (!pieces)
        return 0;
    if (pieces == 1 && plain_text(one->s, one->n)) {
        *t = text{one->s, one->n};
        return 0;
    }
    // The filler of an empty cell, on many pages in every row: its one character without the decoder.
    if (pieces == 1 && one->n == 6 && !memcmp(one->s, "&nbsp;", 6)) {
        *t = text{"\xC2\xA0", 2};
        return 0;
    }
    b->n = 0;
    if (pieces == 1) { // decoded straight into *b
        if (html_decode_add(b, one->s, one->n, nullptr))
            return -1;
        *t = text{b->p, b->n};
        return 0;
    }
    bool plain = true;
    for (uint32_t i = first; i && !col_past(u, s->pieces[i], col); i = s->pieces[i].next) {
        const gpiece &p = s->pieces[i];
        if (p.cell != col || p.kind != kind)
            continue;
        if (b->n && sb_addc(b, ' '))
            return -1;
        if (sb_add(b, p.s, p.n))
            return -1;
        plain = plain && plain_text(p.s, p.n);
    }
    if (!plain && b->n) {
        char *d = kpdlp_html_decode(b->p, b->n, nullptr);
        if (!d)
            return -1;
        b->n = 0;
        int rc = sb_add(b, d, strlen(d));
        free(d);
        if (rc)
            return -1;
    }
    *t = text{b->p, b->n};
    return 0;
}

// A cell whose text is a date and something more ("2025-07-07 21:56:22 +02:00" and "3 months ago" in two
// spans): the first of its texts that reads alone as a date, in *t (decoded in *b when it must be). 1 when
// one does, 0 (*t empty), or -1 (memory).
int date_piece(const gscan *s, const gunit &u, int col, sbuf *b, text *t, uint32_t from = 0)
{
    for (uint32_t i = col_first(s, u, col, from); i && !col_past(u, s->pieces[i], col); i = s->pieces[i].next) {
        const gpiece &p = s->pieces[i];
        if (p.cell != col || p.kind != P_TEXT)
            continue;
        *t = text{p.s, p.n};
        if (!plain_text(p.s, p.n)) {
            b->n = 0;
            if (html_decode_add(b, p.s, p.n, nullptr))
                return -1;
            *t = text{b->p, b->n};
        }
        long long v;
        if (classify_text(t->p, t->n, &v) & V_DATE)
            return 1;
    }
    *t = text{};
    return 0;
}

struct tally {
    size_t date, exact, round, dash, dir, text;
    size_t counting; // exact values one more than the row before's: a row number, no size
    long long prev, first;
    size_t folder_rows, folder_counts; // rows whose link ends in "/"; of them, the cells holding a size
};

// The column of the unit's name link.
int name_col(const gscan *s, const gunit &u)
{
    for (uint32_t k = 0; k < u.nlinks; k++) {
        const glink &l = s->links[u.link - 1 + k];
        if (l.cls != L_NAV)
            return l.cell;
    }
    return -1;
}

// The text of a value's column, in *b: its plain text, or where it has none the text of a link in it (a
// script that links every cell of a row to the entry). *linked when it is a link's. 0, or -1 when memory
// runs out.
int value_text(const gscan *s, const gunit &u, int col, sbuf *b, text *t, bool *linked = nullptr, uint32_t from = 0)
{
    if (linked)
        *linked = false;
    bool links;
    if (cell_text(s, u, col, P_TEXT, b, t, from, &links))
        return -1;
    const char *x = t->p;
    size_t xn = t->n;
    trim(&x, &xn);
    if (xn || col == name_col(s, u))
        return 0;
    if (linked)
        *linked = true;
    if (!links) { // what the link text's walk would give: none, without walking the cell again
        *t = text{};
        return 0;
    }
    return cell_text(s, u, col, P_LINK_TEXT, b, t, from);
}

// What the columns' pass read of one cell, kept for the rows' pass so that no cell is read twice.
struct cellread {
    long long bytes; // with V_SIZE_EXACT
    long long ms;    // with V_DATE: the date's value, or k_ms_ordered (see classify_text)
    uint8_t k;       // V_ bits of the value's text
    uint8_t linked;  // that text is a link's: the cell has no plain text of its own
};

// A cell as the columns' pass keeps it, in a byte: its V_ bits, k_linked for cellread::linked, or
// k_unread for the name's column. The byte counts of the cells with V_SIZE_EXACT and the values of those
// with V_DATE are kept apart, in the order of the cells: a byte a cell and a number a sized or dated cell
// touch a ninth of the memory of a cellread a cell, on a page of many rows. A date's value is kept so
// that the date, shaped here, is not shaped again once the rows are read.
constexpr uint8_t k_linked = 0x40, k_unread = 0xFF;
static_assert((V_SIZE_EXACT | V_SIZE_ROUND | V_DATE | V_DIR | V_DASH) < k_linked);

struct columns {
    int size = -1, date = -1;
    bool cues_blind = false;    // the folder cues contradict the slashes of the links: they tell nothing
    uint8_t *cells = nullptr;   // the cells of the units read, from at[unit]
    size_t *at = nullptr;       // SIZE_MAX for a unit whose cells were not read
    long long *bytes = nullptr; // the counts of the sized cells and the values of the dated ones, from bytes_at[unit]
    size_t *bytes_at = nullptr;
    long long dot_size[2] = {-1, -1}; // sizes the lines of "." and ".." show: their directory files'
};

// Another column with sizes in its files' cells whose folders' cells are all empty or a dash.
bool blank_for_folders(const tally *t, int skip)
{
    for (int c = 0; c < k_cols; c++)
        if (c != skip && t[c].exact + t[c].round > 0 && t[c].folder_counts == 0 && t[c].folder_rows > 0)
            return true;
    return false;
}

// A column holds a value when most of its filled cells read as one; a column of something else is left
// alone rather than misread.
int pick(const tally *t, size_t tally::*field, int skip)
{
    int best = -1;
    size_t most = 0;
    for (int c = 0; c < k_cols; c++) {
        if (c == skip)
            continue;
        size_t n = t[c].*field;
        if (field == &tally::exact) {
            if (t[c].exact >= 3 && t[c].counting + 1 >= t[c].exact && t[c].first <= 1)
                continue;
            n += t[c].round;
            // Beside a column that leaves its folders' cells empty, a column of numbers on folders too
            // counts something else (hits, items).
            if (t[c].folder_counts && blank_for_folders(t, c))
                continue;
        }
        size_t filled = t[c].text - t[c].dash - t[c].dir;
        if (n > most && n * 2 >= filled) {
            most = n;
            best = c;
        }
    }
    return best;
}

bool has_kind(const gscan *s, const gunit &u, int kind, int col)
{
    for (uint32_t i = u.first; i; i = s->pieces[i].next)
        if (s->pieces[i].kind == kind && (col < 0 || s->pieces[i].cell == col))
            return true;
    return false;
}

// 1 when the unit's name link ends in "/".
bool slash_link(const gscan *s, const gunit &u)
{
    for (uint32_t k = 0; k < u.nlinks; k++) {
        const glink &l = s->links[u.link - 1 + k];
        if (l.cls != L_NAV)
            return l.hn > 1 && l.href[l.hn - 1] == '/';
    }
    return false;
}

// The first column of a unit's values and the end of its columns read. A grid's run is counted from its
// name link: what stands before it (a heading above the first run) is no column of the rows.
void col_range(const gscan *s, const gunit &u, int *b0, int *end)
{
    int nc = name_col(s, u);
    *b0 = u.kind == U_RUN && nc > 0 ? nc : 0;
    *end = u.cols + 1 < *b0 + k_cols ? u.cols + 1 : *b0 + k_cols;
}

// The units whose cells the columns' pass reads.
bool read_unit(const gunit &u, uint64_t sig) { return u.sig == sig && u.child && u.kind != U_LINE; }

// Room for what the columns' pass reads of each cell. 0, or KPDLP_E_OOM.
int cells_alloc(const gscan *s, uint64_t sig, columns *cols)
{
    cols->at = (size_t *)malloc((s->nu ? s->nu : 1) * sizeof *cols->at);
    cols->bytes_at = (size_t *)malloc((s->nu ? s->nu : 1) * sizeof *cols->bytes_at);
    if (!cols->at || !cols->bytes_at)
        return KPDLP_E_OOM;
    size_t total = 0;
    for (size_t i = 0; i < s->nu; i++) {
        const gunit &u = s->units[i];
        cols->at[i] = SIZE_MAX;
        if (!read_unit(u, sig))
            continue;
        int b0, end;
        col_range(s, u, &b0, &end);
        cols->at[i] = total;
        total += end > b0 ? (size_t)(end - b0) : 0;
    }
    cols->cells = (uint8_t *)malloc(total ? total : 1);
    // As many counts as cells at most; only the room the sized cells use is touched.
    cols->bytes = (long long *)malloc((total ? total : 1) * sizeof *cols->bytes);
    return cols->cells && cols->bytes ? 0 : KPDLP_E_OOM;
}

int classify_columns(const gscan *s, uint64_t sig, columns *cols, sbuf *b)
{
    size_t rows = 0, cued = 0, slashed = 0, both = 0, sized = 0;
    if (cells_alloc(s, sig, cols))
        return KPDLP_E_OOM;
    tally *t = (tally *)calloc(k_cols, sizeof *t);
    if (!t)
        return KPDLP_E_OOM;
    for (size_t i = 0; i < s->nu; i++) {
        const gunit &u = s->units[i];
        if (u.sig != sig || !(u.child || u.out))
            continue;
        rows++;
        bool cue = has_kind(s, u, P_DIR_CUE, -1);
        cued += cue;
        bool slash = slash_link(s, u);
        slashed += slash;
        both += cue && slash;
        if (!read_unit(u, sig))
            continue;
        int nc = name_col(s, u), b0, end;
        col_range(s, u, &b0, &end);
        uint32_t at = u.first; // the walk over the unit's columns in their order
        cols->bytes_at[i] = sized;
        for (int c = b0; c < end; c++) {
            uint8_t &r = cols->cells[cols->at[i] + (size_t)(c - b0)];
            r = k_unread; // the name's column: read by the rows' pass
            at = col_first(s, u, c, at);
            if (c == nc)
                continue;
            text x;
            bool linked;
            if (value_text(s, u, c, b, &x, &linked, at)) {
                free(t);
                return KPDLP_E_OOM;
            }
            long long v, ms;
            int k = classify_text(x.p, x.n, &v, &ms);
            r = (uint8_t)(k | (linked ? k_linked : 0));
            if (k & (V_SIZE_EXACT | V_DATE))
                cols->bytes[sized++] = k & V_DATE ? ms : v;
            size_t xn = x.n;
            trim(&x.p, &xn);
            if (k == V_NONE && xn) {
                int d = date_piece(s, u, c, b, &x, at);
                if (d < 0) {
                    free(t);
                    return KPDLP_E_OOM;
                }
                k = d ? V_DATE : V_NONE;
            }
            t[c - b0].text += xn > 0;
            t[c - b0].date += (k & V_DATE) != 0;
            t[c - b0].exact += (k & V_SIZE_EXACT) != 0;
            if (k & V_SIZE_EXACT) {
                if (t[c - b0].exact == 1)
                    t[c - b0].first = v;
                t[c - b0].counting += t[c - b0].exact > 1 && v == t[c - b0].prev + 1;
                t[c - b0].prev = v;
            }
            t[c - b0].round += (k & V_SIZE_ROUND) != 0;
            t[c - b0].dash += (k & V_DASH) != 0;
            t[c - b0].dir += (k & V_DIR) != 0;
            if (slash) {
                t[c - b0].folder_rows++;
                t[c - b0].folder_counts += (k & (V_SIZE_EXACT | V_SIZE_ROUND)) != 0;
            }
        }
    }
    // Cues on every row, or cues on none of the rows whose links end in "/" (a grid whose folder icon
    // stands before the next row's link, not its own): the slashes tell the folders.
    cols->cues_blind = slashed > 0 && ((cued == rows && slashed < rows) || (cued > 0 && both == 0));
    cols->size = pick(t, &tally::exact, -1);
    cols->date = pick(t, &tally::date, cols->size);
    free(t);
    return 0;
}

/***  Names  ***/

// Whether the page's bytes are Latin-1: as its answer's charset says, or where that names none, as a
// meta element of the page says.
bool latin1_page(const pctx *c, const gscan *s)
{
    int cs = c->lim->charset;
    return cs == KPDLP_CHARSET_LATIN1 || (cs == KPDLP_CHARSET_NONE && s->latin1);
}

// The code points of windows-1252's bytes 0x80 to 0x9F: browsers read every "ISO-8859-1" page so, and a
// name's "\x80" is a euro sign there, not a C1 control (the five bytes it leaves open stay as they are).
constexpr uint16_t k_cp1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                   0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes the UTF-8 form of the windows-1252 byte ch (0x80 or above) to o, as escapes where esc is set;
// the end. At most three bytes, or nine as escapes.
char *latin1_put(char *o, unsigned char ch, bool esc)
{
    char u[4];
    size_t n = utf8_put(ch < 0xA0 ? k_cp1252[ch - 0x80] : ch, u);
    if (!esc) {
        memcpy(o, u, n);
        return o + n;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char b = (unsigned char)u[i];
        *o++ = '%';
        *o++ = kpbase::k_hex_upper[b >> 4];
        *o++ = kpbase::k_hex_upper[b & 15];
    }
    return o;
}

// The href (n bytes) with its last segment read as Latin-1 and written as UTF-8, raw bytes as raw bytes
// and escapes ("%E9") as escapes, into *out (a heap string); *out is NULL when that segment decodes to
// UTF-8 already: a page may declare Latin-1 over names that are UTF-8 (Apache's XHTML table does), and
// those stay as they are. The folder part stays as the server wrote it, so it still matches the page's
// own URL. 0, or -1 when memory runs out.
int latin1_href(const char *h, size_t n, char **out)
{
    *out = nullptr;
    size_t end = 0;
    while (end < n && h[end] != '?' && h[end] != '#')
        end++;
    size_t se = end && h[end - 1] == '/' ? end - 1 : end, ss = se;
    while (ss && h[ss - 1] != '/')
        ss--;
    char *dec = kpdlp_pct_decode(h + ss, se - ss);
    if (!dec)
        return -1;
    bool utf8 = kpdlp_utf8_valid(dec, strlen(dec));
    free(dec);
    if (utf8)
        return 0;
    // Each byte grows to at most three: a raw byte to three bytes, an escape of three to three of three.
    char *o = (char *)malloc(n * 3 + 1);
    if (!o)
        return -1;
    memcpy(o, h, ss);
    char *w = o + ss;
    for (size_t i = ss; i < se; i++) {
        unsigned char ch = (unsigned char)h[i];
        if (ch == '%' && se - i >= 3 && is_hex((unsigned char)h[i + 1]) && is_hex((unsigned char)h[i + 2])) {
            unsigned char v =
                (unsigned char)(hex_value((unsigned char)h[i + 1]) * 16 + hex_value((unsigned char)h[i + 2]));
            if (v >= 0x80) {
                w = latin1_put(w, v, true);
                i += 2;
                continue;
            }
        }
        if (ch >= 0x80)
            w = latin1_put(w, ch, false);
        else
            *w++ = (char)ch;
    }
    memcpy(w, h + se, n - se);
    w[n - se] = 0;
    *out = o;
    return 0;
}

// The href past the page's folder path where it is written as an absolute path into that folder.
void past_folder(const pctx *c, const char **h, size_t *hn)
{
    if (!*hn || **h != '/')
        return;
    const char *ss = strstr(c->page_url, "//");
    const char *path = ss ? strchr(ss + 2, '/') : nullptr;
    if (!path)
        return;
    size_t fn = strcspn(path, "?#");
    while (fn && path[fn - 1] != '/')
        fn--;
    size_t k = decoded_prefix(*h, *hn, path, fn);
    *h += k;
    *hn -= k;
}

// Whether the link text t (tn bytes, decoded) is the href h written raw: its one segment, or a folder's
// with its "/".
bool text_is_href(const pctx *c, const char *t, size_t tn, const char *h, size_t hn, int *dir)
{
    past_folder(c, &h, &hn);
    *dir = hn > 1 && h[hn - 1] == '/';
    size_t nn = hn - *dir;
    // A text of the href's length ends as the href does: "a/" for a folder, never "a" and one byte more.
    return tn && (tn == nn || (tn == hn && t[tn - 1] == h[hn - 1])) && !memcmp(t, h, nn) && !memchr(h, '/', nn) &&
           name_ok(h, nn);
}

// A link whose href is its text written raw, as some servers leave it ("q?x=1.txt", "a#b", "c:d", or
// "/d/a#b" in the page's folder): the text is the name. CHILD_YES with the name in the listing's pool,
// CHILD_NO when the two differ, CHILD_OOM.
int raw_href_name(pctx *c, const gscan *s, const gunit &u, const glink &l, sbuf *b, char **name, int *is_dir)
{
    text lt;
    if (cell_text(s, u, l.cell, P_LINK_TEXT, b, &lt))
        return -2;
    const char *t = lt.p;
    size_t tn = lt.n;
    trim(&t, &tn);
    // The text equal to the href as written, an href left unescaped for HTML ("&lt;b&gt;.txt"), or to
    // the href decoded.
    int dir;
    bool same = text_is_href(c, t, tn, l.href, l.hn, &dir);
    if (!same && !plain_text(l.href, l.hn)) {
        char *dh = kpdlp_html_decode(l.href, l.hn, nullptr);
        if (!dh)
            return -2;
        same = text_is_href(c, t, tn, dh, strlen(dh), &dir);
        free(dh);
    }
    if (!same)
        return 0;
    *name = pool_dup(&c->out->names_, t, tn - (tn > 1 && t[tn - 1] == '/'));
    *is_dir = dir;
    return *name ? 1 : -2;
}

// The length of an href up to its "/" when its last segment is a folder's index page
// ("sub/index.html"), else 0.
size_t index_page_at(const char *h, size_t n)
{
    static const char *const k[] = {"index.html", "index.htm", "index.shtml", "index.php"};
    for (const char *w : k) {
        size_t wn = strlen(w);
        if (n > wn + 1 && h[n - wn - 1] == '/' && ci_eqn(h + n - wn, wn, w))
            return n - wn;
    }
    return 0;
}

// The child a unit's links name: CHILD_ code of the first link that names one, with *name and *is_dir.
// With in_nav, a link that names a child inside a nav counts too.
int unit_child(pctx *c, const gscan *s, const gunit &u, sbuf *b, char **name, int *is_dir, int *col, bool in_nav)
{
    int rc = 0;
    for (uint32_t k = 0; k < u.nlinks; k++) {
        const glink &l = s->links[u.link - 1 + k];
        if (l.cls == L_NAV && !(in_nav && l.nav_child))
            continue;
        // Where the href holds what a name may hold but a link may not ("?", "#", a ":" that reads as a
        // scheme), the text tells.
        bool back = memchr(l.href, '\\', l.hn) != nullptr;
        if (back || memchr(l.href, '?', l.hn) || memchr(l.href, '#', l.hn) || memchr(l.href, '&', l.hn) ||
            memchr(l.href, ':', l.hn)) {
            int r = raw_href_name(c, s, u, l, b, name, is_dir);
            if (r != 0) {
                *col = l.cell;
                return r;
            }
        }
        // Else a browser reads a "\" as a "/" ("sub\x.mp3"): a path below the folder, no child of it.
        if (back)
            continue;
        // A link written as leaving the folder may still name a child once its dot segments are
        // resolved ("/d/./x"): the resolver has the last word.
        int r = href_child(c, l.href, l.hn, name, is_dir);
        // A site of generated pages links a folder by its own index page ("bin/index.shtml").
        size_t fn = index_page_at(l.href, l.hn);
        if (r == CHILD_NO && fn) {
            r = href_child(c, l.href, fn, name, is_dir);
            if (r == CHILD_YES && !*is_dir)
                r = CHILD_NO;
        }
        if (r == CHILD_BAD && latin1_page(c, s)) {
            char *u8;
            if (latin1_href(l.href, l.hn, &u8) != 0)
                return CHILD_OOM;
            if (u8)
                r = href_child(c, u8, strlen(u8), name, is_dir);
            free(u8);
        }
        if (r == CHILD_YES || r == CHILD_OOM) {
            *col = l.cell;
            return r;
        }
        if (r == CHILD_BAD)
            rc = CHILD_BAD;
    }
    return rc;
}

/***  Rows  ***/

// The first attribute value of kind in the column (any column for -1), or NULL.
const gpiece *attr_in(const gscan *s, const gunit &u, int kind, int col)
{
    for (uint32_t i = u.first; i; i = s->pieces[i].next)
        if (s->pieces[i].kind == kind && (col < 0 || s->pieces[i].cell == col))
            return &s->pieces[i];
    return nullptr;
}

// Where the offset of a datetime attribute stands glued to its time, as HTML writes it
// ("2025-09-06T12:15:01+02:00", also without seconds or with a space for the "T"): its index, or 0 when
// the text is not of that form.
size_t glued_offset(const char *s, size_t n)
{
    size_t at = n > 16 && (s[16] == '+' || s[16] == '-') ? 16 : n > 19 && (s[19] == '+' || s[19] == '-') ? 19 : 0;
    if (!at)
        return 0;
    static const char k_form[] = "dddd-dd-ddTdd:dd:dd";
    for (size_t k = 0; k < at; k++) {
        char f = k_form[k], ch = s[k];
        if (f == 'd' ? !is_digit((unsigned char)ch) : f == 'T' ? (ch != 'T' && ch != 't' && ch != ' ') : ch != f)
            return 0;
    }
    return at;
}

struct rowvals {
    long long size;
    int dir;
    const char *date; // view, dn bytes; NULL for none
    size_t dn;
    bool valued; // the date's value is ms already (the columns' pass valued its text)
    long long ms;
};

// Size, date and folder cue of a line of a pre, from the texts before and after its link.
int line_values(const gscan *s, const gunit &u, int col, sbuf *b, sbuf *b2, rowvals *v)
{
    for (int part : {col - 1, col + 1}) {
        text t;
        if (cell_text(s, u, part, P_TEXT, b, &t))
            return KPDLP_E_OOM;
        // A "/" written right after the link marks a folder whose href has none.
        if (part == col + 1 && t.n && t.p[0] == '/')
            v->dir = 1;
        const char *ds;
        size_t dn;
        long long bytes;
        int sized, dir;
        split_line(t.p, t.n, &ds, &dn, &bytes, &sized, &dir);
        v->dir |= dir;
        if (sized && v->size < 0)
            v->size = bytes;
        if (ds && !v->date) {
            b2->n = 0;
            if (sb_add(b2, ds, dn))
                return KPDLP_E_OOM;
            v->date = b2->p;
            v->dn = b2->n;
        }
    }
    return 0;
}

// What the columns' pass read of column c of unit i (c below the unit's end), in *r: false when it did
// not read the cell, or it is the name's.
bool cell_read(const columns &cols, size_t i, int c, int b0, cellread *r)
{
    if (!cols.at || cols.at[i] == SIZE_MAX)
        return false;
    const uint8_t *cells = &cols.cells[cols.at[i]];
    uint8_t k = cells[c - b0];
    if (k == k_unread)
        return false;
    r->k = (uint8_t)(k & ~k_linked);
    r->linked = (k & k_linked) != 0;
    r->bytes = r->ms = -1;
    if (r->k & (V_SIZE_EXACT | V_DATE)) {
        size_t before = 0; // the sized and dated cells of the unit before this one
        for (int x = 0; x < c - b0; x++)
            before += cells[x] != k_unread && (cells[x] & (V_SIZE_EXACT | V_DATE));
        (r->k & V_DATE ? r->ms : r->bytes) = cols.bytes[cols.bytes_at[i] + before];
    }
    return true;
}

// What a cell's value text says, as the columns' pass read it (cells of unit i) or read now.
int cell_kind(const gscan *s, const gunit &u, size_t i, const columns &cols, int c, int b0, int kind, sbuf *b,
              long long *bytes)
{
    cellread r;
    if (cell_read(cols, i, c, b0, &r)) {
        *bytes = r.bytes;
        // A cell without plain text reads as none for its own text: the link's text was the value's.
        return kind == P_TEXT && r.linked ? (int)V_NONE : (int)r.k;
    }
    text t;
    if (kind == P_TEXT ? cell_text(s, u, c, P_TEXT, b, &t) : value_text(s, u, c, b, &t))
        return -1;
    return classify_text(t.p, t.n, bytes);
}

// Size, date and folder cue of the unit (index i) from the columns found; kind P_LINK_TEXT stands for a
// value's text (cell_kind).
int row_values(const gscan *s, const gunit &u, size_t i, const columns &cols, sbuf *b, sbuf *b2, rowvals *v)
{
    long long bytes;
    int b0, end;
    col_range(s, u, &b0, &end);
    int size_col = cols.size >= 0 ? cols.size + b0 : -1, date_col = cols.date >= 0 ? cols.date + b0 : -1;
    if (size_col >= 0) {
        const gpiece *a = attr_in(s, u, P_SIZE_ATTR, size_col);
        long long ab = a ? attr_bytes(a->s, a->n) : -1;
        int k = size_col < end ? cell_kind(s, u, i, cols, size_col, b0, P_LINK_TEXT, b, &bytes) : -2;
        if (k == -1)
            return KPDLP_E_OOM;
        if (k == -2) { // beyond the columns read
            text t;
            if (value_text(s, u, size_col, b, &t))
                return KPDLP_E_OOM;
            k = classify_text(t.p, t.n, &bytes);
        }
        v->size = ab >= 0 ? ab : (k & V_SIZE_EXACT) ? bytes : -1;
        v->dir |= (k & V_DIR) != 0;
    }
    for (int c = b0; c < end; c++) {
        if (c == size_col || c == date_col)
            continue;
        int k = cell_kind(s, u, i, cols, c, b0, P_TEXT, b, &bytes);
        if (k < 0)
            return KPDLP_E_OOM;
        v->dir |= (k & V_DIR) != 0;
    }
    text dt;
    const gpiece *ta = attr_in(s, u, P_TIME_ATTR, -1);
    if (ta) {
        dt = text{ta->s, ta->n};
        if (!plain_text(ta->s, ta->n)) {
            char *d = kpdlp_html_decode(ta->s, ta->n, nullptr);
            b2->n = 0;
            int rc = d ? sb_add(b2, d, strlen(d)) : -1;
            free(d);
            if (rc)
                return KPDLP_E_OOM;
            dt = text{b2->p, b2->n};
        }
        // The date reader takes an offset after a space, where it tells it from a part of the time.
        if (size_t at = glued_offset(dt.p, dt.n)) {
            text d = dt;
            if (d.p == b2->p) { // keep the decoded text apart from what is written over it
                b->n = 0;
                if (sb_add(b, d.p, d.n))
                    return KPDLP_E_OOM;
                d = text{b->p, b->n};
            }
            b2->n = 0;
            if (sb_add(b2, d.p, at) || sb_addc(b2, ' ') || sb_add(b2, d.p + at, d.n - at))
                return KPDLP_E_OOM;
            dt = text{b2->p, b2->n};
        }
    } else if (date_col >= 0) {
        // The columns' pass has read the cell already where it read the unit; a date it valued, where its
        // value needs no order, is the row's date without its text being read again.
        cellread r;
        bool read = date_col < end && cell_read(cols, i, date_col, b0, &r);
        if (read && (r.k & V_DATE) && r.ms != k_ms_ordered) {
            v->valued = true;
            v->ms = r.ms;
            return 0;
        }
        if (value_text(s, u, date_col, b2, &dt))
            return KPDLP_E_OOM;
        int k = read ? r.k : classify_text(dt.p, dt.n, &bytes);
        if (!(k & V_DATE) && date_piece(s, u, date_col, b2, &dt) < 0)
            return KPDLP_E_OOM;
    }
    if (dt.n) {
        v->date = dt.p;
        v->dn = dt.n;
    }
    return 0;
}

// A row of the listing that names its entry by a script's query ("?dir=sub"): an entry of this folder
// that cannot be listed from here, so the rows read are not the whole folder.
bool query_row(const gscan *s, const gunit &u)
{
    for (uint32_t k = 0; k < u.nlinks; k++) {
        const glink &l = s->links[u.link - 1 + k];
        const char *q = l.cls == L_NAV ? nullptr : (const char *)memchr(l.href, '?', l.hn);
        if (q && !sort_query(q, l.hn - (size_t)(q - l.href)))
            return true;
    }
    return false;
}

// The units of the group sig whose rows a script opens by query.
size_t query_rows(const gscan *s, uint64_t sig)
{
    size_t n = 0;
    for (size_t i = 0; i < s->nu; i++)
        n += s->units[i].sig == sig && s->units[i].out && query_row(s, s->units[i]);
    return n;
}

int emit(pctx *c, const gscan *s, size_t i, const columns &cols, sbuf *b, sbuf *b2, bool in_nav = false)
{
    const gunit &u = s->units[i];
    char *name = nullptr;
    int is_dir = 0, col = -1;
    int r = unit_child(c, s, u, b, &name, &is_dir, &col, in_nav);
    if (r == -2)
        return KPDLP_E_OOM;
    if (r != 1) {
        bool queried = r != -1 && query_row(s, u);
        (r == -1 || queried ? c->out->rejected : c->out->skipped)++;
        c->out->queried += queried;
        return 0;
    }
    rowvals v{-1, 0, nullptr, 0, false, -1};
    int rc = u.kind == U_LINE ? line_values(s, u, col, b, b2, &v) : row_values(s, u, i, cols, b, b2, &v);
    if (rc)
        return rc;
    // A line showing the size of the folder's own directory file may be a subfolder shown without its
    // slash (mini_httpd) as well as a file of that size: the page does not tell, so neither is said.
    if (u.kind == U_LINE && v.size >= 0 && (v.size == cols.dot_size[0] || v.size == cols.dot_size[1]))
        v.size = -1;
    is_dir |= v.dir || (!cols.cues_blind && has_kind(s, u, P_DIR_CUE, -1));
    if (!is_dir) { // a link text ending in "/" names a folder too
        text t;
        if (cell_text(s, u, col, P_LINK_TEXT, b, &t))
            return KPDLP_E_OOM;
        const char *lt = t.p;
        size_t ln = t.n;
        trim(&lt, &ln);
        is_dir = ln > 1 && lt[ln - 1] == '/';
    }
    size_t nn = strlen(name);
    uint64_t hv = index_prefetch(c, name, nn);
    if (v.valued)
        return add_valued_entry(c, name, nn, hv, is_dir, is_dir ? -1 : v.size, v.ms);
    char *date = nullptr;
    if (v.date) {
        char buf[96];
        size_t dn = v.dn;
        const char *d = date_text(v.date, &dn, buf, sizeof buf);
        if (!(date = pool_dup(&c->date_pool, d, dn)))
            return KPDLP_E_OOM;
    }
    return add_hashed_entry(c, name, nn, hv, is_dir, is_dir ? -1 : v.size, date);
}

int variant_of(const gscan *s, uint64_t sig)
{
    static const int k_variant[] = {KPDLP_V_NONE, KPDLP_V_TABLE, KPDLP_V_LIST, KPDLP_V_PRE, KPDLP_V_GRID};
    for (size_t i = 0; i < s->nu; i++)
        if (s->units[i].sig == sig)
            return k_variant[s->units[i].kind];
    return KPDLP_V_NONE;
}

// The unit's first link that is no way up, when it names a folder ("sub/") of this one: a child, or
// one that would be a child but stands in a nav.
bool folder_link(const gscan *s, const gunit &u, bool *any)
{
    for (uint32_t k = 0; k < u.nlinks; k++) {
        const glink &l = s->links[u.link - 1 + k];
        if (l.cls == L_NAV && !l.nav_child)
            continue;
        *any = true;
        return (l.cls == L_CHILD || l.nav_child) && l.hn > 1 && l.href[l.hn - 1] == '/';
    }
    return false;
}

// A page that shows its subfolders in one block and its files in another (a list of folders, often in
// a nav, beside a table of files): the place of the folders' block, list items or table rows, when the
// listing of sig shows no folder and every unit of that place with a link past the way up names a
// folder. 0 when there is none.
uint64_t folders_block(const gscan *s, uint64_t sig)
{
    uint64_t other = 0;
    for (size_t i = 0; i < s->nu; i++) {
        const gunit &u = s->units[i];
        if (!u.nlinks || u.kind == U_LINE)
            continue;
        if (u.sig == sig) {
            if (slash_link(s, u))
                return 0;
            continue;
        }
        bool any = false;
        bool dir = folder_link(s, u, &any);
        if (!other && dir && (u.kind == U_ITEM || u.kind == U_ROW))
            other = u.sig;
        else if (other && u.sig == other && any && !dir)
            return 0;
    }
    return other;
}

// The sizes the group's lines of "." and ".." show, in cols->dot_size. 0, or KPDLP_E_OOM.
int dot_sizes(const gscan *s, uint64_t sig, columns *cols, sbuf *b, sbuf *b2)
{
    int k = 0;
    for (size_t i = 0; i < s->nu && k < 2; i++) {
        const gunit &u = s->units[i];
        if (u.sig != sig || u.kind != U_LINE || !u.nlinks)
            continue;
        const glink &l = s->links[u.link - 1];
        size_t n = l.hn - (l.hn > 1 && l.href[l.hn - 1] == '/');
        if (!(n == 1 && l.href[0] == '.') && !(n == 2 && !memcmp(l.href, "..", 2)))
            continue;
        rowvals v{-1, 0, nullptr, 0, false, -1};
        if (line_values(s, u, l.cell, b, b2, &v))
            return KPDLP_E_OOM;
        if (v.size >= 0)
            cols->dot_size[k++] = v.size;
    }
    return 0;
}

int read_group(pctx *c, const gscan *s, uint64_t sig)
{
    c->out->variant = variant_of(s, sig);
    sbuf b{}, b2{};
    b.max = b2.max = SIZE_MAX;
    columns cols, none;
    int rc = classify_columns(s, sig, &cols, &b);
    if (rc == 0)
        rc = dot_sizes(s, sig, &cols, &b, &b2);
    uint64_t dirs = rc == 0 ? folders_block(s, sig) : 0;
    size_t candidates = 0;
    // The rows wait a few at a time for their name index slots (begin_rows): none is looked at before
    // end_rows.
    begin_rows(c);
    for (size_t i = 0; i < s->nu && rc == 0; i++) {
        const gunit &u = s->units[i];
        if (u.sig == sig && (u.child || u.out)) {
            candidates++;
            rc = emit(c, s, i, cols, &b, &b2);
        } else if (dirs && u.sig == dirs) {
            bool any = false;
            if (folder_link(s, u, &any))
                rc = emit(c, s, i, none, &b, &b2, true);
        }
    }
    rc = end_rows(c, rc);
    // Rows that looked like entries and of which none is one (links into other folders, a script's
    // query links): the page has a listing that cannot be read, which is no empty folder.
    // One such row alone is no listing, unless the page itself is a script's answer to a query.
    if (rc == 0 && c->out->count == 0 && c->out->rejected == 0 && (candidates >= 2 || strchr(c->page_url, '?')))
        c->out->rejected = candidates;
    free(cols.cells);
    free(cols.at);
    free(cols.bytes);
    free(cols.bytes_at);
    sb_free(&b);
    sb_free(&b2);
    return rc;
}

// Whether the links that leave the folder (the units of place out) are a site's header rather than rows:
// the page's parent link ("../") stands in another place, after every one of them, so the listing
// starts below them.
bool header_links(const gscan *s, uint64_t out)
{
    size_t last_out = 0;
    for (size_t i = 0; i < s->nu; i++) {
        const gunit &u = s->units[i];
        if (u.sig == out && u.out)
            last_out = i + 1;
        for (uint32_t k = 0; k < u.nlinks; k++) {
            const glink &l = s->links[u.link - 1 + k];
            if ((l.hn == 2 && !memcmp(l.href, "..", 2)) || (l.hn == 3 && !memcmp(l.href, "../", 3)))
                return u.sig != out && last_out && last_out <= i;
        }
    }
    return false;
}

/***  Pages without rows  ***/

// Whether the href leads to the page's own folder or one of its ancestors on the same origin ("./../",
// "&#47;"): a way up, which a folder without entries may still show. 1, 0, or -1 when memory runs out.
int up_link(const pctx *c, const char *h, size_t hn)
{
    char *dec = kpdlp_html_decode(h, hn, nullptr);
    const char *pu = c->page_url;
    size_t fn = strcspn(pu, "?#");
    while (fn && pu[fn - 1] != '/')
        fn--;
    size_t cap = strlen(pu) + hn + 8;
    char *r = dec ? (char *)malloc(cap) : nullptr;
    int up = -1;
    if (r) {
        up = 0;
        if (kpdlp_resolve(pu, dec, r, cap) == 0) {
            size_t rn = strcspn(r, "?#");
            up = rn && r[rn - 1] == '/' && rn <= fn && !memcmp(r, pu, rn);
        }
    }
    free(r);
    free(dec);
    return up;
}

// Whether every link of the group's units that may name a child leads up instead. 1, 0, or -1 (memory).
int only_up_links(const pctx *c, const gscan *s, uint64_t sig)
{
    for (size_t i = 0; i < s->nu; i++) {
        const gunit &u = s->units[i];
        if (u.sig != sig || !u.child)
            continue;
        for (uint32_t k = 0; k < u.nlinks; k++) {
            const glink &l = s->links[u.link - 1 + k];
            int up = l.cls == L_CHILD ? up_link(c, l.href, l.hn) : 1;
            if (up != 1)
                return up;
        }
    }
    return 1;
}

// Whether the page is nothing but one pre of link lines (Go's FileServer writes no more): its bytes open
// with "<pre>" and end with "</pre>", and no line holds a text beside its one link.
bool only_pre(const char *html, size_t len, const gscan *s)
{
    const char *p = html;
    trim(&p, &len);
    const char *e = p + len;
    if (len < 11 || !ci_eqn(p, 5, "<pre>") || !ci_eqn(e - 6, 6, "</pre>") || s->open_at_end)
        return false;
    for (size_t i = 0; i < s->nu; i++) {
        const gunit &u = s->units[i];
        if (u.kind != U_LINE || u.nlinks > 1 || (!u.nlinks && u.first))
            return false;
        for (uint32_t k = u.first; k; k = s->pieces[k].next) {
            const gpiece &pc = s->pieces[k];
            const char *t = pc.s;
            size_t tn = pc.n;
            trim(&t, &tn);
            if (pc.kind != P_LINK_TEXT && tn)
                return false;
        }
    }
    return true;
}

} // namespace

size_t decoded_prefix(const char *s, size_t n, const char *pre, size_t pn)
{
    auto next = [](const char **p, const char *e) {
        const char *q = *p;
        if (*q == '%' && e - q >= 3 && is_hex((unsigned char)q[1]) && is_hex((unsigned char)q[2])) {
            *p = q + 3;
            return (unsigned char)(hex_value((unsigned char)q[1]) * 16 + hex_value((unsigned char)q[2]));
        }
        *p = q + 1;
        return (unsigned char)*q;
    };
    const char *a = s, *ae = s + n, *b = pre, *be = pre + pn;
    while (a < ae && b < be)
        if (next(&a, ae) != next(&b, be))
            return 0;
    return b == be ? (size_t)(a - s) : 0;
}

int parse_general(pctx *c, const char *html, size_t len, int *found)
{
    if (xml_document(html, len))
        return parse_general_xml(c, html, len, found);
    // The pass gathered while the page was marked, when it was: the tokens of a page are the same
    // whichever pass reads them.
    gscan own{};
    const gscan *gs = c->gathered;
    int rc = 0;
    if (!gs || gs->page != html || gs->len != len) {
        rc = gscan_page(c, html, len, &own);
        gs = &own;
    }
    const gscan &s = *gs;
    if (rc == 0 && s.json) {
        gscan_free(&own);
        return parse_general_json(c, html, len, found);
    }
    group g{}, o{};
    if (rc == 0)
        rc = best_group(&s, &g, &o);
    bool bare_pre = rc == 0 && only_pre(html, len, &s);
    if (rc == 0) {
        if (!g.child && o.out >= 2 && s.index_title && s.closed && header_links(&s, o.sig))
            // The listing's own place holds only its parent link; the links elsewhere stand in the
            // site's header or footer: an empty folder.
            *found = 1;
        else if (!g.child && o.out >= 2) {
            // Rows whose links all lead elsewhere (another host, a script's ?dir= query): a listing that
            // cannot be read from here, which is no empty folder.
            *found = 1;
            c->out->rejected = o.out;
            c->out->queried = query_rows(&s, o.sig);
            c->out->variant = variant_of(&s, o.sig);
        } else if (!g.child)
            // No link that may name a child: an empty folder when the page has a listing's own marks
            // (its title, and a link such as the way up, or a listing's element left bare on a page without
            // links), or is nothing but an empty pre.
            *found =
                (s.index_title && s.closed && (g.linked > 0 || (s.listed && !s.anchors))) || (!g.linked && bare_pre);
        else if (g.linked >= 2 || ((s.index_title || bare_pre) && variant_of(&s, g.sig) != KPDLP_V_GRID)) {
            // One link alone is no repeated structure: nothing tells it from a page's prose, unless the
            // page has a listing's own marks and the link stands in a row, item or line of a listing (a
            // folder of one entry), or the page is that one line in a pre.
            *found = 1;
            rc = read_group(c, &s, g.sig);
            if (rc == 0 && g.linked < 2 && c->out->count == 0) {
                // The one link is no entry: the page shows nothing to stand by, unless under a listing's
                // own title that link is the way up (an empty folder).
                int up = c->out->rejected == 0 && s.index_title && s.closed ? only_up_links(c, &s, g.sig) : 0;
                if (up < 0)
                    rc = KPDLP_E_OOM;
                *found = up == 1;
                drop_rows(c);
                c->out->variant = KPDLP_V_NONE;
            }
        }
    }
    if (*found && s.open_at_end)
        c->ended_inside = 1;
    gscan_free(&own);
    return rc;
}

int general_look(pctx *c, const char *html, size_t len)
{
    // Called only for a reader that kept no row and refused none: its skipped count is all to restore.
    kpdlp_listing *out = c->out;
    int dialect = out->dialect, variant = out->variant;
    size_t skipped = out->skipped;
    drop_rows(c);
    out->dialect = KPDLP_GENERAL;
    int found = 0;
    int rc = parse_general(c, html, len, &found);
    if (rc == 0 && out->count == 0 && out->rejected == 0) {
        drop_rows(c);
        out->dialect = dialect;
        out->variant = variant;
        out->skipped = skipped;
        c->ended_inside = 0;
        return 0;
    }
    return rc == 0 && c->ended_inside ? KPDLP_E_CUT : rc;
}

} // namespace kpdlp
