// The preformatted layout (nginx, and Apache with its table off): inside pre, every link starts a line,
// and the words after its closing tag up to the line end, a <br> or the next link hold the date and size.
// A large nginx page is read by helpers ahead of the pass (see "Reading ahead").
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "layouts/pre_pass.h"
#include "values/values.h"

namespace kpdlp {

/***  One line  ***/

namespace {

// The first position from p on in the tail that is no is_sp byte, or tn. Columns are padded with runs
// of plain spaces, taken eight at a time.
size_t skip_spaces(const char *tail, size_t tn, size_t p)
{
    static const char k_eight[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    while (tn - p >= 8 && memcmp(tail + p, k_eight, 8) == 0)
        p += 8;
    while (p < tn && is_sp((unsigned char)tail[p]))
        p++;
    return p;
}

// A column's text: words of the tail from *i on (inner spaces included). Returns false when the tail
// ended before the column's first word; the text is then empty, at the end of the tail.
bool take_words(const char *tail, size_t tn, size_t *i, int words, const char **s, size_t *n)
{
    size_t p = skip_spaces(tail, tn, *i);
    *s = tail + p;
    *n = 0;
    if (p >= tn) {
        *i = p;
        return false;
    }
    size_t start = p;
    for (int w = 0; w < words && p < tn; w++) {
        p = skip_spaces(tail, tn, p);
        while (p < tn && !is_sp((unsigned char)tail[p]))
            p++;
    }
    *n = p - start;
    *i = p;
    return true;
}

} // namespace

int pre_row(pctx *c, const char *href, size_t hn, const char *tail, size_t tn, const char *cols)
{
    const char *date = nullptr, *size = "";
    size_t dn = 0, sn = 0;
    size_t i = 0;
    for (const char *k = tn ? cols : ""; *k == 'M' || *k == 'S'; k++) {
        const char **s = *k == 'M' ? &date : &size;
        size_t *n = *k == 'M' ? &dn : &sn;
        if (!take_words(tail, tn, &i, *k == 'M' ? 2 : 1, s, n) || i >= tn)
            break;
    }
    return add_href(c, href, hn, size, sn, date, dn);
}

/***  The pass  ***/

namespace pre {

int flush_row(pstate *st)
{
    st->row = 0;
    if (st->hover) {
        st->c->out->rejected++;
        return 0;
    }
    return pre_row(st->c, st->href.p ? st->href.p : "", st->href.n, st->tail.p ? st->tail.p : "", st->tail.n, st->cols);
}

namespace {

void sort_column(pstate *st, const char *v)
{
    char l = v[3];
    if (st->ncols < k_cols_max && (l == 'D' || l == 'M' || l == 'S')) {
        st->cols[st->ncols++] = l;
        st->cols[st->ncols] = '\0';
    }
}

int open_anchor(pstate *st, const tok *t)
{
    const char *v;
    size_t vn;
    if (!get_attr(t, "href", &v, &vn))
        return 0;
    if (!st->nginx && vn > 3 && memcmp(v, "?C=", 3) == 0) {
        sort_column(st, v);
        return 0;
    }
    st->href.n = 0;
    st->tail.n = 0;
    st->hover = 0;
    size_t mh = st->c->lim->max_href;
    if (sb_add_lim(&st->href, v, vn, mh == SIZE_MAX ? mh : mh + 1, &st->hover))
        return KPDLP_E_OOM;
    st->tail_on = 0;
    st->row = 1;
    st->in_a = 1;
    return 0;
}

int tail_text(pstate *st, const tok *t)
{
    const char *lf = (const char *)memchr(t->s, '\n', t->n);
    size_t n = lf ? (size_t)(lf - t->s) : t->n;
    if (lf)
        st->tail_on = 0;
    return sb_add_lim(&st->tail, t->s, n, k_tail_max, nullptr) ? KPDLP_E_OOM : 0;
}

} // namespace

// One token inside pre that did not flush the row.
int pre_token(pstate *st, const tok *t)
{
    if (t->type == T_OPEN) {
        if (tag_eq(t, "a"))
            return open_anchor(st, t);
        if (tag_eq(t, "br"))
            st->tail_on = 0;
    } else if (t->type == T_CLOSE) {
        if (tag_eq(t, "a")) {
            if (st->in_a && st->row)
                st->tail_on = 1;
            st->in_a = 0;
        }
    } else if (st->tail_on && st->row)
        return tail_text(st, t);
    return 0;
}

bool flushes(const tok *t)
{
    return t->type == T_EOF || (t->type == T_CLOSE && tag_eq(t, "pre")) || (t->type == T_OPEN && tag_eq(t, "a"));
}

int pass_token(pstate *st, lexer *L, int *found)
{
    tok t;
    next_tok(L, &t);
    if (st->row && flushes(&t)) {
        int rc = flush_row(st);
        if (rc)
            return rc;
    }
    if (t.type == T_EOF)
        return 1;
    follow_listing(&st->open, &t, "pre");
    if (t.type == T_OPEN && tag_eq(&t, "pre")) {
        st->in_pre = 1;
        *found = 1;
    } else if (t.type == T_CLOSE && tag_eq(&t, "pre"))
        st->in_pre = 0;
    else if (st->in_pre)
        return pre_token(st, &t);
    return 0;
}

namespace {

// Where Apache's own pre starts on a page whose header (a HEADER file) writes a pre of its own before it:
// at the last "<pre" before the first sort link, when an earlier one stands before that; else 0. The
// header's links are no rows of the listing.
size_t sort_pre_at(const char *html, size_t len)
{
    constexpr char k_sort[] = "\"?C=", k_pre[] = "<pre";
    const char *sort = (const char *)memmem(html, len, k_sort, sizeof k_sort - 1);
    if (!sort)
        return 0;
    const char *first = nullptr, *last = nullptr;
    for (const char *p = html; p < sort;) {
        const char *q = (const char *)memmem(p, (size_t)(sort - p), k_pre, sizeof k_pre - 1);
        if (!q)
            break;
        p = q + sizeof k_pre - 1;
        if (p < sort && *p != '>' && !is_sp((unsigned char)*p))
            continue;
        if (!first)
            first = q;
        last = q;
    }
    return last && last != first ? (size_t)(last - html) : 0;
}

int scan_pre(pstate *st, const char *html, size_t len, int *found)
{
    lexer L = page_lexer(st->c, html, len);
    // Only an nginx page is read ahead, and only when a helper can run: else not even its conditions
    // are asked.
    if (st->nginx && read_ahead_on() && kpbase::threads_max() > 1)
        return scan_ahead(st, &L, found);
    for (;;) {
        int rc = pass_token(st, &L, found);
        if (rc == 1)
            return 0;
        if (rc)
            return rc;
    }
}

} // namespace

} // namespace pre

int parse_pre(pctx *c, const char *html, size_t len, int nginx, int *found)
{
    pre::pstate st{};
    st.open = 1;
    st.c = c;
    st.nginx = nginx;
    if (nginx) {
        memcpy(st.cols, "MS", 3);
        st.ncols = 2;
    }
    *found = 0;
    size_t at = 0;
    if (!nginx) {
        // The sort links are looked for in the page's head alone, and a page still arriving waits for
        // that head, so both roads decide on the same bytes.
        constexpr size_t k_sort_head = 65536;
        if (const kpdlp_feed *f = c->feed) {
            int done = 0;
            size_t have = len;
            while (have < k_sort_head && !done)
                have = f->more(f->arg, have, &done);
            len = have;
        }
        at = pre::sort_pre_at(html, len < k_sort_head ? len : k_sort_head);
    }
    begin_rows(c);
    int rc = end_rows(c, pre::scan_pre(&st, html + at, len - at, found));
    c->ended_inside = st.open;
    sb_free(&st.href);
    sb_free(&st.tail);
    return rc;
}

} // namespace kpdlp
