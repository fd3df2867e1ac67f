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

// Appends one zeroed record to *a (n used of cap): its index, or SIZE_MAX when memory runs out. The first
// growth is sized for a small page; each doubles.
template <class T> size_t push(T **a, size_t *n, size_t *cap)
{
    if (*n == *cap) {
        size_t nc = *cap ? *cap * 2 : 64;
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
    uint8_t nav; // a heading, nav, header or footer, or inside one: its links are breadcrumbs and menus
};

struct walker {
    const pctx *c;
    gscan *s;
    frame st[k_depth];
    int depth;
    uint32_t line;      // the unit of the current line of a pre, or 0
    int in_a;           // inside a link: its texts are the link's
    size_t link_at;     // that link's index
    int in_title;       // inside title, h1 or h2
    const char *origin; // the page URL's scheme and authority
    size_t on;
    const char *folder; // the path of the page's folder, up to its last "/"
    size_t fn;
    int lost;
};

uint64_t mix(uint64_t h, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ lc((unsigned char)s[i])) * 0x100000001b3ULL;
    return (h ^ 0xff) * 0x100000001b3ULL;
}

// Tags that format text inside a cell; any other element bounds a cell of a list item or a run.
bool inline_tag(const tok *t)
{
    static const char *const k[] = {"a", "b", "i",   "em",   "strong", "span", "font", "small", "big",  "tt", "code",
                                    "u", "s", "img", "abbr", "time",   "sup",  "sub",  "bdi",   "nobr", "wbr"};
    for (const char *w : k)
        if (tag_is(t, w))
            return true;
    return false;
}

bool void_tag(const tok *t)
{
    static const char *const k[] = {"img",    "br",  "hr",   "input", "meta",  "link",  "wbr",
                                    "source", "col", "area", "base",  "embed", "param", "track"};
    for (const char *w : k)
        if (tag_is(t, w))
            return true;
    return t->an && t->a[t->an - 1] == '/';
}

frame *top(walker *w) { return w->depth ? &w->st[w->depth - 1] : nullptr; }

uint32_t new_unit(walker *w, uint64_t sig, int kind)
{
    gscan *s = w->s;
    size_t i = push(&s->units, &s->nu, &s->ucap);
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
    // Inside a row or an item, a container of the cell (a p, a div) is part of that row.
    bool in_row = false;
    for (int i = w->depth - 1; i >= 0 && !in_row; i--)
        in_row = w->st[i].kind == U_ROW || w->st[i].kind == U_ITEM;
    for (int i = w->depth - 1; i >= 0; i--) {
        frame &f = w->st[i];
        if (f.pre) {
            if (!w->line)
                w->line = new_unit(w, f.sig, U_LINE);
            return w->line;
        }
        if (f.kind == U_ROW || f.kind == U_ITEM)
            return f.unit;
        if (f.kind == U_RUN && !in_row) {
            if (!f.unit)
                f.unit = new_unit(w, f.sig, U_RUN);
            return f.unit;
        }
    }
    return 0;
}

// The container frame whose run the next token joins, or NULL (inside a row or item, or a pre is nearer).
frame *run_frame(walker *w)
{
    for (int i = w->depth - 1; i >= 0; i--)
        if (w->st[i].kind == U_ROW || w->st[i].kind == U_ITEM)
            return nullptr;
    for (int i = w->depth - 1; i >= 0; i--) {
        frame &f = w->st[i];
        if (f.pre)
            return nullptr;
        if (f.kind == U_RUN)
            return &f;
    }
    return nullptr;
}

void add_piece(walker *w, uint32_t u, int kind, const char *p, size_t n)
{
    if (!u || !n)
        return;
    gscan *s = w->s;
    if (s->np == 0 && push(&s->pieces, &s->np, &s->pcap) == SIZE_MAX) { // piece 0 stays unused
        w->lost = 1;
        return;
    }
    size_t i = push(&s->pieces, &s->np, &s->pcap);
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

// Values and cues an element's attributes give the unit it stands in.
void take_attrs(walker *w, uint32_t u, const tok *t)
{
    if (!u || !t->an)
        return;
    const char *v;
    size_t vn;
    if (get_attr(t, "data-size", &v, &vn) || get_attr(t, "data-sort", &v, &vn) || get_attr(t, "data-order", &v, &vn) ||
        get_attr(t, "sorttable_customkey", &v, &vn))
        add_piece(w, u, P_SIZE_ATTR, v, vn);
    if (get_attr(t, "title", &v, &vn) && attr_bytes(v, vn) >= 0)
        add_piece(w, u, P_SIZE_ATTR, v, vn);
    if (get_attr(t, "datetime", &v, &vn))
        add_piece(w, u, P_TIME_ATTR, v, vn);
    if (class_attr(t, &v, &vn) && word_dir(v, vn))
        add_piece(w, u, P_DIR_CUE, v, vn);
    if (tag_is(t, "img")) {
        // The icon's file names its kind better than an alt text some scripts write on every icon.
        const char *sv;
        size_t sn;
        bool named = get_attr(t, "src", &sv, &sn) && sn && !ci_prefix(sv, sn, "data:");
        if (!named && get_attr(t, "alt", &v, &vn) && word_dir(v, vn) && !ci_eqn(v, vn, "[PARENTDIR]"))
            add_piece(w, u, P_DIR_CUE, v, vn);
        if (get_attr(t, "src", &v, &vn) && vn < 512) {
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

// A query link that sorts the page, as opposed to one that opens another folder (?dir=sub).
bool sort_query(const char *h, size_t n)
{
    static const char *const k[] = {"?C=", "?sort", "?order", "?O=", "?S=", "?M=", "?N=", "?D=", "?by=", "?s="};
    for (const char *w : k)
        if (starts(h, n, w))
            return true;
    return false;
}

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
    if (!path)
        return memchr(h, '?', n) && !memchr(h, '/', (size_t)((const char *)memchr(h, '?', n) - h)) ? L_OUT : L_CHILD;
    // An absolute path: inside the folder it may name a child; one of the folder's ancestors is the
    // parent or a breadcrumb; any other is elsewhere.
    if (pn > w->fn && !memcmp(path, w->folder, w->fn))
        return L_CHILD;
    if (pn <= w->fn && !memcmp(path, w->folder, pn))
        return L_NAV;
    return L_OUT;
}

void open_link(walker *w, const tok *t)
{
    const char *v;
    size_t vn;
    if (!get_attr(t, "href", &v, &vn))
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
    size_t i = push(&s->links, &s->nl, &s->lcap);
    if (i == SIZE_MAX) {
        w->lost = 1;
        return;
    }
    glink &l = s->links[i];
    l.href = v;
    l.hn = vn > 0xffffffffu ? 0xffffffffu : (uint32_t)vn;
    frame *tf = top(w);
    int k = tf && tf->nav ? L_NAV : link_class(w, v, vn);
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
    take_attrs(w, u, t);
}

/***  Tokens  ***/

void charset_of(walker *w, const tok *t)
{
    const char *v;
    size_t vn;
    if (!get_attr(t, "content", &v, &vn) && !get_attr(t, "charset", &v, &vn))
        return;
    for (size_t i = 0; i < vn; i++)
        if (ci_prefix(v + i, vn - i, "iso-8859-1") || ci_prefix(v + i, vn - i, "windows-1252") ||
            ci_prefix(v + i, vn - i, "latin1"))
            w->s->latin1 = 1;
}

bool frame_is(const frame &f, const char *name) { return ci_eqn(f.name, f.nn, name); }

// The end tags HTML leaves out: a tr ends the open row of its table, a td or th the open cell of its
// row, an li the open item of its list ("<tr><td>a<tr><td>b" are two rows, not one inside the other).
void implied_close(walker *w, const tok *t)
{
    const char *self, *bound[3];
    const char *other = nullptr;
    if (tag_is(t, "tr"))
        self = "tr", bound[0] = "table", bound[1] = "tbody", bound[2] = "thead";
    else if (tag_is(t, "td") || tag_is(t, "th"))
        self = "td", other = "th", bound[0] = "tr", bound[1] = "table", bound[2] = "table";
    else if (tag_is(t, "li"))
        self = "li", bound[0] = "ul", bound[1] = "ol", bound[2] = "ol";
    else
        return;
    for (int i = w->depth - 1; i >= 0; i--) {
        const frame &f = w->st[i];
        if (frame_is(f, bound[0]) || frame_is(f, bound[1]) || frame_is(f, bound[2]))
            return;
        if (frame_is(f, self) || (other && frame_is(f, other))) {
            w->depth = i;
            return;
        }
    }
}

void push_frame(walker *w, const tok *t)
{
    implied_close(w, t);
    if (w->depth == k_depth)
        return;
    frame *p = top(w);
    frame f{};
    f.name = t->s;
    f.nn = t->n;
    f.sig = mix(p ? p->sig : 0xcbf29ce484222325ULL, t->s, t->n);
    f.nav = (p && p->nav) || tag_is(t, "h1") || tag_is(t, "h2") || tag_is(t, "h3") || tag_is(t, "nav") ||
            tag_is(t, "header") || tag_is(t, "footer");
    if (tag_is(t, "tr"))
        f.kind = U_ROW;
    else if (tag_is(t, "li"))
        f.kind = U_ITEM;
    else if (tag_is(t, "pre"))
        f.pre = 1;
    else if (!inline_tag(t) && !tag_is(t, "td") && !tag_is(t, "th"))
        f.kind = U_RUN;
    w->st[w->depth++] = f;
    frame &n = w->st[w->depth - 1];
    if (n.kind == U_ROW || n.kind == U_ITEM)
        n.unit = new_unit(w, n.sig, n.kind);
    if (n.pre)
        w->line = 0;
}

// Closes the element named by t: the nearest open one of that name among the innermost few (a stray
// closing tag closes nothing).
void pop_frame(walker *w, const tok *t)
{
    for (int i = w->depth - 1; i >= 0 && i >= w->depth - 8; i--) {
        if (ci_eqn_n(w->st[i].name, w->st[i].nn, t->s, t->n)) {
            if (w->st[i].pre)
                w->line = 0;
            w->depth = i;
            return;
        }
    }
}

// The column count of a unit moves on at a cell boundary: a td or th of a row, any element but a
// formatting one elsewhere.
void next_cell(walker *w, const tok *t)
{
    uint32_t u = unit_here(w);
    if (!u)
        return;
    gunit &un = w->s->units[u - 1];
    if (un.kind == U_LINE)
        return;
    // A grid's cells are often spans.
    bool bound = un.kind == U_ROW ? (t->type == T_OPEN && (tag_is(t, "td") || tag_is(t, "th")))
                                  : !inline_tag(t) || tag_is(t, "span");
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
    bool in_pre = false;
    for (int i = w->depth - 1; i >= 0; i--)
        if (w->st[i].pre) {
            in_pre = true;
            break;
        }
    int kind = w->in_a ? P_LINK_TEXT : P_TEXT;
    if (!in_pre) {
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

} // namespace

void gscan_free(gscan *s)
{
    free(s->pieces);
    free(s->links);
    free(s->units);
    *s = gscan{};
}

int gscan_page(const pctx *c, const char *html, size_t len, gscan *s)
{
    *s = gscan{};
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
    const char *pu = c->page_url;
    const char *ss = strstr(pu, "//");
    const char *pe = ss ? strchr(ss + 2, '/') : nullptr;
    w->origin = pu;
    w->on = pe ? (size_t)(pe - pu) : strlen(pu);
    w->folder = pe ? pe : "/";
    size_t pn = strcspn(w->folder, "?#");
    while (pn && w->folder[pn - 1] != '/')
        pn--;
    w->fn = pn ? pn : 1;
    lexer L = page_lexer(c, html, len);
    tok t;
    for (next_tok(&L, &t); t.type != T_EOF && !w->lost; next_tok(&L, &t)) {
        count_work(1);
        if (t.type == T_TEXT) {
            on_text(w, &t);
            continue;
        }
        if (t.type == T_OPEN) {
            if (tag_is(&t, "meta"))
                charset_of(w, &t);
            if (tag_is(&t, "title") || tag_is(&t, "h1") || tag_is(&t, "h2"))
                w->in_title = 1;
            if (tag_is(&t, "br")) {
                w->line = 0;
                continue;
            }
            next_cell(w, &t);
            if (tag_is(&t, "a")) {
                open_link(w, &t);
                continue;
            }
            if (w->in_a && tag_is(&t, "img") && s->nl)
                s->links[w->link_at].img = 1;
            if (!void_tag(&t))
                push_frame(w, &t);
            take_attrs(w, unit_here(w), &t);
            continue;
        }
        // T_CLOSE
        if (tag_is(&t, "a")) {
            w->in_a = 0;
            continue;
        }
        if (tag_is(&t, "title") || tag_is(&t, "h1") || tag_is(&t, "h2"))
            w->in_title = 0;
        if (tag_is(&t, "body") || tag_is(&t, "html"))
            s->closed = 1;
        next_cell(w, &t);
        pop_frame(w, &t);
    }
    // A listing's element still open at the end, or a page that ends inside a tag (the tokenizer takes
    // a last "</pre" for a whole one): the page was cut off there.
    size_t e = len;
    while (e && is_sp((unsigned char)html[e - 1]))
        e--;
    s->open_at_end = e && html[e - 1] != '>';
    for (int k = 0; k < w->depth; k++) {
        const frame &f = w->st[k];
        for (const char *n : {"pre", "table", "ul", "ol"})
            s->open_at_end |= ci_eqn(f.name, f.nn, n);
    }
    int lost = w->lost;
    free(w);
    return lost ? KPDLP_E_OOM : 0;
}

} // namespace kpdlp
