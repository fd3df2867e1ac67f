// Tables whose cells say what they hold: one row per entry, the link, the size and the time found by the
// cells' classes or attributes rather than by the columns' order. One pass serves every dialect that names
// its cells (dialects/lighttpd.cpp, fancyindex.cpp, node.cpp, caddy.cpp), each with its cell_spec.
#include <stdint.h>
#include <string.h>

#include "layouts/layouts.h"
#include "values/values.h"

namespace kpdlp {

namespace {

// Size and date texts are short; a longer one is cut rather than grown without bound.
constexpr size_t k_cell_max = 4096;

enum { CELL_NONE = 0, CELL_NAME = 1, CELL_SIZE = 2, CELL_DATE = 4 };

struct crow {
    const cell_spec *spec;
    pctx *c;
    int *found;
    int in_row;
    int cell;     // CELL_ bits of the open td, 0 outside one
    int has_href; // the row's link was taken
    int hover;    // its href was cut
    int has_size, has_date;
    sbuf href, size, date;
};

void crow_free(crow *r)
{
    sb_free(&r->href);
    sb_free(&r->size);
    sb_free(&r->date);
}

void start_row(crow *r)
{
    r->in_row = 1;
    r->cell = CELL_NONE;
    r->has_href = r->hover = r->has_size = r->has_date = 0;
    r->href.n = r->size.n = r->date.n = 0;
}

int cell_bits(const crow *r, const tok *t)
{
    const cell_spec *s = r->spec;
    const char *v;
    size_t vn;
    int bits = s->cls[0].s ? 0 : CELL_NAME;
    if (t->an && class_attr(t, &v, &vn))
        bits |= (int)class_words(v, vn, s->cls, 3);
    return bits;
}

// Takes an attribute value as a row's size or date text (the first one of the row counts).
int take_attr(sbuf *b, int *has, const char *v, size_t vn)
{
    if (*has)
        return 0;
    *has = 1;
    return sb_add_lim(b, v, vn, k_cell_max, nullptr) ? KPDLP_E_OOM : 0;
}

int open_td(crow *r, const tok *t)
{
    r->cell = cell_bits(r, t);
    const char *v;
    size_t vn;
    if (r->spec->size_attr && get_attr(t, "data-order", &v, &vn))
        return take_attr(&r->size, &r->has_size, v, vn);
    if (r->cell & CELL_SIZE)
        r->has_size = 1;
    if (r->cell & CELL_DATE)
        r->has_date = 1;
    return 0;
}

int open_anchor(crow *r, const tok *t)
{
    const char *v;
    size_t vn;
    if (r->has_href || !(r->cell & CELL_NAME) || !get_attr(t, "href", &v, &vn))
        return 0;
    r->has_href = 1;
    size_t mh = r->c->lim->max_href;
    return sb_add_lim(&r->href, v, vn, mh == SIZE_MAX ? mh : mh + 1, &r->hover) ? KPDLP_E_OOM : 0;
}

int row_text(crow *r, const tok *t)
{
    if ((r->cell & CELL_SIZE) && sb_add_lim(&r->size, t->s, t->n, k_cell_max, nullptr))
        return KPDLP_E_OOM;
    if ((r->cell & CELL_DATE) && sb_add_lim(&r->date, t->s, t->n, k_cell_max, nullptr))
        return KPDLP_E_OOM;
    return 0;
}

// One token inside a row that does not end it.
int row_token(crow *r, const tok *t)
{
    if (t->type == T_TEXT)
        return r->cell ? row_text(r, t) : 0;
    if (t->type == T_CLOSE) {
        if (tag_eq(t, "td"))
            r->cell = CELL_NONE;
        return 0;
    }
    if (tag_eq(t, "td"))
        return open_td(r, t);
    if (tag_eq(t, "a"))
        return open_anchor(r, t);
    const char *v;
    size_t vn;
    if (r->spec->time_attr && tag_eq(t, "time") && get_attr(t, "datetime", &v, &vn))
        return take_attr(&r->date, &r->has_date, v, vn);
    return 0;
}

int finish_row(crow *r)
{
    r->in_row = 0;
    if (!r->has_href)
        return 0;
    *r->found = 1;
    if (r->hover) {
        r->c->out->rejected++;
        return 0;
    }
    size_t sn = r->size.n, dn = r->date.n;
    const char *size = r->has_size ? exact_bytes_text(r->size.p ? r->size.p : "", &sn) : nullptr;
    char zone_free[64];
    const char *date = r->has_date ? r->date.p ? r->date.p : "" : nullptr;
    if (date && r->spec->time_attr)
        date = go_time_text(date, &dn, zone_free, sizeof zone_free);
    return add_href(r->c, r->href.p ? r->href.p : "", r->href.n, size, sn, date, dn);
}

int scan_cells(crow *r, const char *html, size_t len)
{
    lexer L = page_lexer(r->c, html, len);
    tok t;
    r->c->ended_inside = 1;
    for (;;) {
        next_tok(&L, &t);
        follow_listing(&r->c->ended_inside, &t, "table");
        if (r->in_row && ends_row(&t, true)) {
            int rc = finish_row(r);
            if (rc)
                return rc;
        }
        if (t.type == T_EOF)
            return 0;
        if (t.type == T_OPEN && tag_eq(&t, "tr")) {
            start_row(r);
            continue;
        }
        if (r->in_row) {
            int rc = row_token(r, &t);
            if (rc)
                return rc;
        }
    }
}

} // namespace

int read_cells(pctx *c, const cell_spec *spec, const char *html, size_t len, int *found)
{
    crow r{};
    r.spec = spec;
    r.c = c;
    r.found = found;
    begin_rows(c);
    int rc = end_rows(c, scan_cells(&r, html, len));
    crow_free(&r);
    return rc;
}

} // namespace kpdlp
