// The Apache table layout: one row per entry, the name column known from the header's sort links
// ("?C=N", "?C=M", "?C=S") or its texts ("Name", "Last modified", "Size"), else taken by position (date
// right after the link's cell, size after that).
#include <stdint.h>
#include <string.h>

#include "layouts/layouts.h"
#include "values/values.h"

namespace kpdlp {

namespace {

// Only the first cells of a row are kept; a column beyond them counts as absent.
constexpr int k_cells = 16;
constexpr size_t k_cell_max = 4096;

// One table row being collected.
struct trow {
    sbuf text[k_cells]; // texts of the first 16 cells, each at most 4096 bytes
    int ncell;          // cells opened so far (may exceed 16)
    sbuf href;          // raw href of the row's first link in a data cell, at most max_href + 1 bytes
    int href_cell;      // index of the cell holding that link, -1 when none
    int hover;          // 1 when that href was cut
    int dir_icon;       // an icon of the row names a folder
};

void trow_reset(trow *r)
{
    for (sbuf &b : r->text)
        b.n = 0;
    r->ncell = 0;
    r->href.n = 0;
    r->href_cell = -1;
    r->hover = 0;
    r->dir_icon = 0;
}

void trow_free(trow *r)
{
    for (sbuf &b : r->text)
        sb_free(&b);
    sb_free(&r->href);
}

struct tstate {
    pctx *c;
    int *found;
    trow r;
    int in_tr, cell, is_th, header;
    int open;             // follow_listing of the table
    int colN, colM, colS; // column indexes, -1 unknown
};

char col_letter(const char *s, size_t n)
{
    trim(&s, &n);
    if (ci_eqn(s, n, "Name"))
        return 'N';
    if (ci_eqn(s, n, "Last modified"))
        return 'M';
    if (ci_eqn(s, n, "Size"))
        return 'S';
    return 0;
}

void set_col(tstate *st, char letter, int i)
{
    if (letter == 'N')
        st->colN = i;
    else if (letter == 'M')
        st->colM = i;
    else if (letter == 'S')
        st->colS = i;
}

void header_row(tstate *st)
{
    trow *r = &st->r;
    int n = r->ncell < k_cells ? r->ncell : k_cells;
    for (int i = 0; i < n; i++)
        set_col(st, col_letter(r->text[i].p ? r->text[i].p : "", r->text[i].n), i);
    if (st->colN >= 0) {
        st->header = 1;
        *st->found = 1;
    }
}

// The text of cell i when the row has it, else NULL (an empty cell gives "").
const char *cell_text(const trow *r, int i, size_t *n)
{
    *n = 0;
    if (i < 0 || i >= r->ncell || i >= k_cells)
        return nullptr;
    *n = r->text[i].n;
    return r->text[i].p ? r->text[i].p : "";
}

// An icon that names a folder: Apache's alt text "[DIR]", or an alt text or image file named for one
// ("Folder", "/icons/dir.png").
bool folder_icon(const tok *t)
{
    const char *v;
    size_t vn;
    if (get_attr(t, "alt", &v, &vn)) {
        trim(&v, &vn);
        if (ci_eqn(v, vn, "[DIR]") || ci_eqn(v, vn, "folder") || ci_eqn(v, vn, "directory"))
            return true;
    }
    if (!get_attr(t, "src", &v, &vn))
        return false;
    const char *b = v + vn;
    while (b > v && b[-1] != '/')
        b--;
    size_t bn = (size_t)(v + vn - b);
    for (const char *w : {"folder.", "dir.", "directory."})
        if (ci_prefix(b, bn, w))
            return true;
    return false;
}

// A row whose icon shows a folder and whose link lacks the final "/" (a script's table; Apache's own
// rows always write it): the link names the folder.
int mark_folder(trow *r)
{
    const char *h = r->href.p ? r->href.p : "";
    size_t n = r->href.n;
    if (!r->dir_icon || !n || h[n - 1] == '/' || memchr(h, '?', n) || memchr(h, '#', n))
        return 0;
    return sb_addc(&r->href, '/') ? KPDLP_E_OOM : 0;
}

int data_row(tstate *st)
{
    trow *r = &st->r;
    if (r->href_cell < 0)
        return 0;
    if (r->hover) {
        st->c->out->rejected++;
        return 0;
    }
    if (mark_folder(r))
        return KPDLP_E_OOM;
    *st->found = 1;
    int date_cell = -1, size_cell = -1;
    if (!st->header) {
        date_cell = r->href_cell + 1;
        size_cell = r->href_cell + 2;
    } else if (r->href_cell == st->colN) {
        date_cell = st->colM;
        size_cell = st->colS;
    }
    size_t dn, sn;
    const char *date = cell_text(r, date_cell, &dn);
    const char *size = cell_text(r, size_cell, &sn);
    return add_href(st->c, r->href.p ? r->href.p : "", r->href.n, size, sn, date, dn);
}

int finish_row(tstate *st)
{
    if (st->is_th) {
        if (!st->header)
            header_row(st);
        return 0;
    }
    return data_row(st);
}

void open_cell(tstate *st, const tok *t)
{
    if (tag_eq(t, "th"))
        st->is_th = 1;
    st->cell = st->r.ncell < k_cells ? st->r.ncell : -1;
    st->r.ncell++;
}

void sort_link(tstate *st, const char *v, size_t vn)
{
    if (vn <= 3 || memcmp(v, "?C=", 3) != 0)
        return;
    if (v[3] == 'N') {
        st->colN = st->cell;
        if (!st->header) {
            st->header = 1;
            *st->found = 1;
        }
    } else
        set_col(st, v[3], st->cell);
}

int open_anchor(tstate *st, const tok *t)
{
    const char *v;
    size_t vn;
    if (st->cell < 0 || !get_attr(t, "href", &v, &vn))
        return 0;
    if (st->is_th) {
        sort_link(st, v, vn);
        return 0;
    }
    trow *r = &st->r;
    // A themed page links the icon too, in a cell before the name's. Where the header keeps the server's
    // own order (name, date, size), the name column's link is the row's and its date and size are read;
    // in any other order the row keeps the icon's link and neither.
    bool own_order = st->colM == st->colN + 1 && st->colS == st->colN + 2;
    bool name_link = st->header && own_order && st->cell == st->colN && r->href_cell != st->colN;
    if (r->href_cell >= 0 && !name_link)
        return 0;
    r->href.n = 0;
    r->hover = 0;
    size_t mh = st->c->lim->max_href;
    size_t cut = mh == SIZE_MAX ? mh : mh + 1;
    if (sb_add_lim(&r->href, v, vn, cut, &r->hover))
        return KPDLP_E_OOM;
    r->href_cell = st->cell;
    return 0;
}

// One token inside a row that does not end it.
int row_token(tstate *st, const tok *t)
{
    if (t->type == T_OPEN && (tag_eq(t, "td") || tag_eq(t, "th")))
        open_cell(st, t);
    else if (t->type == T_CLOSE && (tag_eq(t, "td") || tag_eq(t, "th")))
        st->cell = -1;
    else if (t->type == T_OPEN && tag_eq(t, "a"))
        return open_anchor(st, t);
    else if (t->type == T_OPEN && tag_eq(t, "img") && st->cell >= 0 && !st->r.dir_icon)
        st->r.dir_icon = folder_icon(t);
    else if (t->type == T_TEXT && st->cell >= 0) {
        if (sb_add_lim(&st->r.text[st->cell], t->s, t->n, k_cell_max, nullptr))
            return KPDLP_E_OOM;
    }
    return 0;
}

int scan_table(tstate *st, const char *html, size_t len)
{
    lexer L = page_lexer(st->c, html, len);
    tok t;
    for (;;) {
        next_tok(&L, &t);
        follow_listing(&st->open, &t, "table");
        if (st->in_tr && ends_row(&t, false)) {
            int rc = finish_row(st);
            trow_reset(&st->r);
            st->in_tr = 0;
            if (rc)
                return rc;
        }
        if (!st->in_tr) {
            if (t.type == T_EOF)
                return 0;
            if (t.type == T_OPEN && tag_eq(&t, "tr")) {
                st->in_tr = 1;
                trow_reset(&st->r);
                st->is_th = 0;
                st->cell = -1;
            }
            continue;
        }
        int rc = row_token(st, &t);
        if (rc)
            return rc;
    }
}

} // namespace

int parse_apache_table(pctx *c, const char *html, size_t len, int *found)
{
    tstate st{};
    st.c = c;
    st.found = found;
    st.cell = -1;
    st.open = 1;
    st.colN = st.colM = st.colS = -1;
    trow_reset(&st.r);
    begin_rows(c);
    int rc = end_rows(c, scan_table(&st, html, len));
    c->ended_inside = st.open;
    trow_free(&st.r);
    return rc;
}

} // namespace kpdlp
