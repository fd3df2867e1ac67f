// The marking pass: one walk over the tokens of a page that records the marks of the known generators.
// It runs alone (scan_marks) or rides along a layout parser's lexer as its hook (the large-page guess).
#include <string.h>

#include "layouts/layouts.h"

namespace kpdlp {

namespace {

// Heading and link texts are only compared against short prefixes, so a few dozen bytes of each suffice.
constexpr size_t k_short_text = 64;
// The title feeds the Index-of path; longer titles are cut.
constexpr size_t k_title_max = 65536;

constexpr const char *k_apache_alts[] = {"[DIR]", "[PARENTDIR]", "[ICO]", "Icon ", "[   ]"};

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

bool starts_with(const char *v, size_t vn, const char *lit, size_t n) { return vn >= n && memcmp(v, lit, n) == 0; }

void mark_anchor(mark_run *k, const tok *t)
{
    const char *v;
    size_t vn;
    if (!get_attr(t, "href", &v, &vn))
        return;
    if (vn >= 3 && memcmp(v, "?C=", 3) == 0)
        k->m->sort_link = 1;
    else if (starts_with(v, vn, "?sort=namedirfirst", 18))
        k->m->sort_dirfirst = 1;
    else if (starts_with(v, vn, "https://caddyserver.com", 23))
        k->m->caddy_footer = 1;
    if (k->in_td)
        k->m->table_anchor_row = 1;
    if (k->in_li) {
        k->m->li_anchor = 1;
        k->link.n = 0;
        k->in_a = vn && v[0] == '/' ? 1 : 2;
    }
}

void mark_table(marks *m, const tok *t)
{
    const char *v;
    size_t vn;
    if (!t->an)
        return;
    if (get_attr(t, "id", &v, &vn)) {
        if (ci_eqn(v, vn, "index"))
            m->table_index = 1;
        else if (ci_eqn(v, vn, "list"))
            m->table_list = 1;
    }
    if (attr_eq(t, "summary", "Directory Listing"))
        m->dirlisting_table = 1;
}

constexpr class_word k_td_marks[] = {{"link", 4}, {"display-name", 12}};
// Generators that class their cells do so on every row, so the first cells of a page tell: looking at
// no more of them keeps the pass cheap on pages of many rows.
constexpr int k_td_marked = 64;

void mark_td(mark_run *k, const tok *t)
{
    k->in_td = 1;
    const char *v;
    size_t vn;
    if (!t->an || k->td_marked >= k_td_marked)
        return;
    k->td_marked++;
    if (!class_attr(t, &v, &vn))
        return;
    unsigned bits = class_words(v, vn, k_td_marks, 2);
    k->m->td_link |= bits & 1;
    k->m->td_display_name |= bits >> 1 & 1;
}

void mark_open(mark_run *k, const tok *t)
{
    marks *m = k->m;
    if (tag_eq(t, "tr")) {
        m->tr = 1;
        if (tr_filedir(t))
            m->tr_filedir = 1;
    } else if (tag_eq(t, "table"))
        mark_table(m, t);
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
        mark_td(k, t);
    else if (tag_eq(t, "th"))
        k->in_th = 1;
    else if (tag_eq(t, "address"))
        k->in_addr = 1;
    else if (tag_eq(t, "img") && apache_alt(t))
        m->apache_alt = 1;
    else if (tag_eq(t, "a"))
        mark_anchor(k, t);
}

void mark_close(mark_run *k, const tok *t)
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
    else if (tag_eq(t, "th"))
        k->in_th = 0;
    else if (tag_eq(t, "address"))
        k->in_addr = 0;
    else if (tag_eq(t, "a") && k->in_a) {
        if (trimmed_is(&k->link, "Parent Directory", false)) {
            k->m->parent_li = 1;
            k->m->parent_up |= k->in_a == 2;
        }
        k->in_a = 0;
    }
}

void add_short(mark_run *k, sbuf *b, const char *s, size_t n)
{
    if (b->n < k_short_text && sb_add(b, s, n < k_short_text ? n : k_short_text))
        k->m->lost = 1;
}

void mark_text(mark_run *k, const tok *t)
{
    if (k->in_h1)
        add_short(k, &k->h1, t->s, t->n);
    if (k->in_title && !k->title_lost && sb_add_lim(&k->title, t->s, t->n, k_title_max, nullptr))
        k->title_lost = k->m->lost = 1;
    if (k->in_a)
        add_short(k, &k->link, t->s, t->n);
    if (k->in_addr && ci_prefix(t->s, t->n, "Apache"))
        k->m->apache_address = 1;
    if (k->in_th && !k->m->th_last_modified) {
        const char *s = t->s;
        size_t n = t->n;
        trim(&s, &n);
        if (n == 13 && memcmp(s, "Last modified", 13) == 0)
            k->m->th_last_modified = 1;
    }
}

void mark_token(mark_run *k, const tok *t)
{
    if (t->type == T_OPEN)
        mark_open(k, t);
    else if (t->type == T_CLOSE)
        mark_close(k, t);
    else
        mark_text(k, t);
}

} // namespace

// The marking pass as a lexer hook, riding along a layout parser's pass; at records how far it got.
void mark_hook(void *arg, const lexer *L, const tok *t)
{
    mark_run *k = (mark_run *)arg;
    k->at = L->p;
    mark_token(k, t);
}

void marks_begin(mark_run *k, marks *m, const char *html)
{
    memset(m, 0, sizeof *m);
    *k = mark_run{};
    k->m = m;
    k->at = html;
}

// Marks the tokens from k->at to the end of the page.
void marks_rest(mark_run *k, const char *end)
{
    lexer L{k->at, end};
    tok t;
    for (next_tok(&L, &t); t.type != T_EOF; next_tok(&L, &t))
        mark_token(k, &t);
    k->at = end;
}

void marks_end(mark_run *k)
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

void scan_marks(const char *html, size_t len, marks *m)
{
    mark_run k;
    marks_begin(&k, m, html);
    marks_rest(&k, html + len);
    marks_end(&k);
}

} // namespace kpdlp
