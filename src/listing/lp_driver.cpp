// The parse driver: argument checks, the marking pass that tells the generators apart, the choice and
// order of the layout parsers, dates, the Index-of path and the cleanup.
#include <stdlib.h>
#include <string.h>

#include "lp_layouts.h"
#include "lp_values.h"

namespace kpdlp {

/***  Marking pass  ***/

namespace {

// Heading and link texts are only compared against short prefixes, so a few dozen bytes of each suffice.
constexpr size_t k_short_text = 64;
// The title feeds the Index-of path; longer titles are cut.
constexpr size_t k_title_max = 65536;

constexpr const char *k_apache_alts[] = {"[DIR]", "[PARENTDIR]", "[ICO]", "Icon ", "[   ]"};

struct mscan {
    marks *m;
    const char *at; // where the next token to mark starts
    int in_h1, in_li, in_a, in_td, in_addr, in_title, title_done, title_lost;
    sbuf h1, link, title;
};

bool apache_alt(const tok *t)
{
    const char *v;
    size_t vn;
    if (!get_attr(t, "alt", &v, &vn))
        return false;
    for (const char *a : k_apache_alts)
        if (ci_eqn(v, vn, a))
            return true;
    return false;
}

bool trimmed_is(const sbuf *b, const char *w, bool prefix)
{
    const char *s = b->p ? b->p : "";
    size_t n = b->n;
    trim(&s, &n);
    return prefix ? ci_prefix(s, n, w) : ci_eqn(s, n, w);
}

bool tr_filedir(const tok *t)
{
    const char *v;
    size_t vn;
    return get_attr(t, "class", &v, &vn) && (class_has(v, vn, "file") || class_has(v, vn, "directory"));
}

void mark_anchor(mscan *k, const tok *t)
{
    const char *v;
    size_t vn;
    if (!get_attr(t, "href", &v, &vn))
        return;
    if (vn >= 3 && memcmp(v, "?C=", 3) == 0)
        k->m->sort_link = 1;
    if (k->in_td)
        k->m->table_anchor_row = 1;
    if (k->in_li) {
        k->m->li_anchor = 1;
        k->link.n = 0;
        k->in_a = 1;
    }
}

void mark_open(mscan *k, const tok *t)
{
    marks *m = k->m;
    if (tag_eq(t, "tr")) {
        m->tr = 1;
        if (tr_filedir(t))
            m->tr_filedir = 1;
    } else if (tag_eq(t, "table") && attr_eq(t, "id", "index"))
        m->table_index = 1;
    else if (tag_eq(t, "section") && attr_eq(t, "id", "main"))
        m->section_main = 1;
    else if (tag_eq(t, "h1")) {
        k->h1.n = 0;
        k->in_h1 = 1;
    } else if (tag_eq(t, "title") && !k->title_done)
        k->in_title = 1;
    else if (tag_eq(t, "pre"))
        m->pre = 1;
    else if (tag_eq(t, "li"))
        k->in_li = 1;
    else if (tag_eq(t, "td"))
        k->in_td = 1;
    else if (tag_eq(t, "address"))
        k->in_addr = 1;
    else if (tag_eq(t, "img") && apache_alt(t))
        m->apache_alt = 1;
    else if (tag_eq(t, "a"))
        mark_anchor(k, t);
}

void mark_close(mscan *k, const tok *t)
{
    if (tag_eq(t, "h1")) {
        if (trimmed_is(&k->h1, "Index of ", true))
            k->m->index_h1 = 1;
        k->in_h1 = 0;
    } else if (tag_eq(t, "title") && k->in_title) {
        k->in_title = 0;
        k->title_done = 1;
    } else if (tag_eq(t, "li"))
        k->in_li = 0;
    else if (tag_eq(t, "td"))
        k->in_td = 0;
    else if (tag_eq(t, "address"))
        k->in_addr = 0;
    else if (tag_eq(t, "a") && k->in_a) {
        if (trimmed_is(&k->link, "Parent Directory", false))
            k->m->parent_li = 1;
        k->in_a = 0;
    }
}

void add_short(mscan *k, sbuf *b, const char *s, size_t n)
{
    if (b->n < k_short_text && sb_add(b, s, n < k_short_text ? n : k_short_text))
        k->m->lost = 1;
}

void mark_text(mscan *k, const tok *t)
{
    if (k->in_h1)
        add_short(k, &k->h1, t->s, t->n);
    if (k->in_title && !k->title_lost && sb_add_lim(&k->title, t->s, t->n, k_title_max, nullptr))
        k->title_lost = k->m->lost = 1;
    if (k->in_a)
        add_short(k, &k->link, t->s, t->n);
    if (k->in_addr && ci_prefix(t->s, t->n, "Apache"))
        k->m->apache_address = 1;
}

void mark_token(mscan *k, const tok *t)
{
    if (t->type == T_OPEN)
        mark_open(k, t);
    else if (t->type == T_CLOSE)
        mark_close(k, t);
    else
        mark_text(k, t);
}

// The marking pass as a lexer hook, riding along a layout parser's pass; at records how far it got.
void mark_hook(void *arg, const lexer *L, const tok *t)
{
    mscan *k = (mscan *)arg;
    k->at = L->p;
    mark_token(k, t);
}

void marks_begin(mscan *k, marks *m, const char *html)
{
    memset(m, 0, sizeof *m);
    *k = mscan{};
    k->m = m;
    k->at = html;
}

// Marks the tokens from k->at to the end of the page.
void marks_rest(mscan *k, const char *end)
{
    lexer L{k->at, end};
    tok t;
    for (next_tok(&L, &t); t.type != T_EOF; next_tok(&L, &t))
        mark_token(k, &t);
    k->at = end;
}

void marks_end(mscan *k)
{
    marks *m = k->m;
    sb_free(&k->h1);
    sb_free(&k->link);
    if (k->title.n && !k->title_lost) {
        m->title = k->title.p;
        m->title_n = k->title.n;
    } else
        sb_free(&k->title);
}

} // namespace

void scan_marks(const char *html, size_t len, marks *m)
{
    mscan k;
    marks_begin(&k, m, html);
    marks_rest(&k, html + len);
    marks_end(&k);
}

/***  Driver  ***/

namespace {

// The layout parser a page's marks call first; the driver's decision order, without running anything.
enum { P_NONE, P_ASPNET, P_TABLE, P_PRE, P_NGINX, P_LIST };

// The generator tests shared by first_parser and run_layouts, so the two cannot part on them.
bool aspnet_marks(const marks *m) { return m->tr_filedir || (m->table_index && m->section_main); }
bool apache_marks(const marks *m) { return m->apache_alt || m->apache_address || (m->index_h1 && m->parent_li); }

int first_parser(const marks *m)
{
    if (aspnet_marks(m))
        return P_ASPNET;
    bool apache = apache_marks(m);
    if (!m->sort_link && !apache) {
        if (m->index_h1 && m->pre)
            return P_NGINX;
        if (!(m->index_h1 && m->li_anchor))
            return P_NONE;
    }
    if ((m->sort_link || (apache && m->table_anchor_row)) && m->tr)
        return P_TABLE;
    return m->pre ? P_PRE : m->li_anchor ? P_LIST : P_NONE;
}

// The result of the first layout parser when it already ran alongside the marking pass.
struct early {
    int kind; // P_ value; P_NONE when nothing ran
    int rc;
    int found;
};

// Drops the rows read so far (entries, dates, index), keeping the dialect and variant already set.
void drop_rows(pctx *c)
{
    kpdlp_listing *out = c->out;
    int dialect = out->dialect, variant = out->variant;
    pctx_free(c); // before kpdlp_free: it reads out->count
    kpdlp_free(out);
    out->dialect = dialect;
    out->variant = variant;
}

// Runs layout parser kind, or hands out the early result when it is that parser's. Only the first call
// of a parse may take the early result: it is used up either way.
int run_parser(pctx *c, early *done, int kind, const char *html, size_t len, int *found)
{
    if (done && done->kind != P_NONE) {
        int k = done->kind;
        done->kind = P_NONE;
        if (k == kind) {
            *found = done->found;
            return done->rc;
        }
        // first_parser mirrors the order of run_layouts, so this is not reached; should the two ever
        // part, the early rows are dropped rather than mixed with another parser's.
        drop_rows(c);
    }
    *found = 0;
    switch (kind) {
    case P_ASPNET: return parse_aspnet(c, html, len);
    case P_TABLE: return parse_apache_table(c, html, len, found);
    case P_PRE: return parse_pre(c, html, len, 0, found);
    case P_NGINX: return parse_pre(c, html, len, 1, found);
    case P_LIST: return parse_apache_list(c, html, len);
    default: return 0;
    }
}

// Runs one Apache layout of the fallback order: true when it settles the page (*rc is then its result,
// and on success the variant is set), false when the page does not have that layout.
bool settles(pctx *c, early *done, int kind, int variant, const char *html, size_t len, int *rc)
{
    int found = 0;
    *rc = run_parser(c, done, kind, html, len, &found);
    if (*rc != 0)
        return true;
    if (found)
        c->out->variant = variant;
    return found;
}

// The Apache layouts in their order of fallback; the first that recognises its layout settles the variant.
int apache_sequence(pctx *c, const marks *m, early *done, const char *html, size_t len, bool table)
{
    int found = 0, rc;
    // A page without a tr gives the table parser nothing to find, so it is not run.
    if (table && m->tr && settles(c, done, P_TABLE, KPDLP_V_TABLE, html, len, &rc))
        return rc;
    if (m->pre && settles(c, done, P_PRE, KPDLP_V_PRE, html, len, &rc))
        return rc;
    if (m->li_anchor) {
        c->out->variant = KPDLP_V_LIST;
        return run_parser(c, done, P_LIST, html, len, &found);
    }
    return KPDLP_E_NOTLISTING;
}

int run_layouts(pctx *c, const marks *m, early *done, const char *html, size_t len)
{
    kpdlp_listing *out = c->out;
    int found = 0;
    if (aspnet_marks(m)) {
        out->dialect = KPDLP_ASPNET;
        out->variant = KPDLP_V_TABLE;
        return run_parser(c, done, P_ASPNET, html, len, &found);
    }
    if (m->sort_link) {
        out->dialect = KPDLP_APACHE;
        return apache_sequence(c, m, done, html, len, true);
    }
    if (apache_marks(m)) {
        out->dialect = KPDLP_APACHE;
        return apache_sequence(c, m, done, html, len, m->table_anchor_row);
    }
    if (m->index_h1 && m->pre) {
        out->dialect = KPDLP_NGINX;
        out->variant = KPDLP_V_PRE;
        return run_parser(c, done, P_NGINX, html, len, &found);
    }
    // A root listing in list form has no "Parent Directory" item and, with the signature off, no address
    // line; its heading and list links are all that is left to recognise it by.
    if (m->index_h1 && m->li_anchor) {
        out->dialect = KPDLP_APACHE;
        return apache_sequence(c, m, done, html, len, false);
    }
    return KPDLP_E_NOTLISTING;
}

// A large page is tokenized once for its marks and once more for its rows. To save one of those passes
// the driver guesses the first layout parser from the marks of the page's head, runs it with the
// marking pass riding along as a lexer hook, and keeps its rows only when the marks of the whole page
// call the same parser first; otherwise they are dropped and the page is parsed as usual. Either way
// the result is the one of the plain order. Small pages skip the guess.
#ifndef KPDLP_GUESS_MIN
#define KPDLP_GUESS_MIN 65536
#endif
#ifndef KPDLP_GUESS_HEAD
#define KPDLP_GUESS_HEAD 16384
#endif

// The guess for a large page, P_NONE for a small one; *lost is 1 when memory ran out marking the head.
int guess_parser(const char *html, size_t len, int *lost)
{
    *lost = 0;
    if (len < KPDLP_GUESS_MIN)
        return P_NONE;
    marks h;
    scan_marks(html, len < KPDLP_GUESS_HEAD ? len : KPDLP_GUESS_HEAD, &h);
    free(h.title);
    *lost = h.lost;
    return h.lost ? P_NONE : first_parser(&h);
}

// Runs parser kind over the page with the marking pass along; m is filled as scan_marks fills it.
void run_with_marks(pctx *c, int kind, const char *html, size_t len, marks *m, early *done)
{
    mscan k;
    marks_begin(&k, m, html);
    c->hook = mark_hook;
    c->hook_arg = &k;
    done->kind = kind;
    done->rc = run_parser(c, nullptr, kind, html, len, &done->found);
    c->hook = nullptr;
    c->hook_arg = nullptr;
    // A parser that failed stopped early; its marks are finished alone.
    if (done->rc != 0)
        marks_rest(&k, html + len);
    marks_end(&k);
}

// Marks the page and, for a large page, runs the first layout parser of its guess in the same pass
// (*done then tells which, and its result). A wrong guess leaves c and out as they were.
void mark_page(pctx *c, const char *html, size_t len, marks *m, early *done)
{
    *done = early{P_NONE, 0, 0};
    int lost;
    int guess = guess_parser(html, len, &lost);
    if (lost) {
        // Running short of memory is reported as such (from the marking pass, before any dialect is
        // known), even where the plain order might still get by.
        memset(m, 0, sizeof *m);
        m->lost = 1;
        return;
    }
    if (guess == P_NONE) {
        scan_marks(html, len, m);
        return;
    }
    run_with_marks(c, guess, html, len, m, done);
    bool wrong = first_parser(m) != guess;
    // Memory lost by a parser the page does not call is lost in the marking pass, as above; a parser the
    // page calls reports its own failure, once its dialect is known.
    if (wrong && done->rc == KPDLP_E_OOM)
        m->lost = 1;
    if (m->lost || wrong) {
        drop_rows(c);
        *done = early{P_NONE, 0, 0};
    }
}

// index_path from a title "Index of <path>"; a path that does not decode cleanly is left out. 0, or
// KPDLP_E_OOM: a listing without its path would pass the check that it lists the folder asked for.
int set_index_path(kpdlp_listing *out, const marks *m)
{
    if (!m->title)
        return 0;
    const char *s = m->title;
    size_t n = m->title_n;
    trim(&s, &n);
    if (!ci_prefix(s, n, "Index of "))
        return 0;
    int bad = 0;
    char *p = kpdlp_html_decode(s + 9, n - 9, &bad);
    if (!p)
        return KPDLP_E_OOM;
    if (bad) {
        free(p);
        p = nullptr;
    }
    out->index_path = p;
    return 0;
}

} // namespace

namespace {

int parse_page(const char *html, size_t len, const char *page_url, const kpdlp_limits *lim, kpdlp_listing *out)
{
    if (!out)
        return KPDLP_E_ARG;
    memset(out, 0, sizeof *out);
    if (!html || !page_url || !http_url(page_url))
        return KPDLP_E_ARG;
    kpdlp_limits eff;
    fill_limits(lim, &eff);
    if (len > eff.max_bytes)
        return KPDLP_E_TOOBIG;

    pctx c{};
    c.lim = &eff;
    c.page_url = page_url;
    c.out = out;
    marks m;
    early done;
    mark_page(&c, html, len, &m, &done);
    int rc = m.lost ? KPDLP_E_OOM : run_layouts(&c, &m, &done, html, len);
    if (rc == 0) {
        resolve_dates(&c);
        rc = set_index_path(out, &m);
    }
    free(m.title);
    pctx_free(&c);
    if (rc != 0) {
        int dialect = rc == KPDLP_E_NOTLISTING ? KPDLP_UNKNOWN : out->dialect;
        kpdlp_free(out);
        out->dialect = dialect;
    }
    return rc;
}

} // namespace

} // namespace kpdlp

int kpdlp_parse(const char *html, size_t len, const char *page_url, const kpdlp_limits *lim, kpdlp_listing *out)
{
    return kpdlp::parse_page(html, len, page_url, lim, out);
}
