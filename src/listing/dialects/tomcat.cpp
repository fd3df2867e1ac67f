// Tomcat's DefaultServlet listing: a table body of rows, each of three cells holding a <tt>:
//   <tr><td>&nbsp;&nbsp;<a href="/d/H"><tt>name</tt></a></td><td><tt>0.1 KiB</tt></td>
//       <td><tt>Sun, 02 Feb 2020 02:02:02 GMT</tt></td></tr>
// The href is not escaped for HTML; the link text is, so names come from it ("/" after a folder's).
// Sizes are always rounded to a tenth of a KiB (-1). Times to the second, in GMT. Rows come unsorted, and
// the heading's "Up To" link to the parent lies outside the table.
#include <string.h>

#include "layouts/layouts.h"
#include "dialects/shared.h"
#include "values/values.h"

namespace kpdlp {

namespace {

struct crow {
    int on, cell, in_a, in_tt;
    const char *name, *date; // views into the page
    size_t nn, dn;
};

int emit(pctx *c, crow *r)
{
    r->on = 0;
    if (!r->name) {
        c->out->rejected++;
        return 0;
    }
    const char *d = r->date;
    size_t dn = r->dn;
    if (d)
        drop_weekday(&d, &dn);
    return add_text_entry(c, r->name, r->nn, NAME_HTML, 0, -1, d, dn);
}

void row_token(crow *r, const tok *t)
{
    if (t->type == T_OPEN) {
        if (tag_eq(t, "td"))
            r->cell++;
        else if (tag_eq(t, "a"))
            r->in_a = 1;
        else if (tag_eq(t, "tt"))
            r->in_tt = 1;
    } else if (t->type == T_CLOSE) {
        if (tag_eq(t, "a"))
            r->in_a = 0;
        else if (tag_eq(t, "tt"))
            r->in_tt = 0;
    } else if (r->in_tt) {
        if (r->cell == 1 && r->in_a && !r->name) {
            r->name = t->s;
            r->nn = t->n;
        } else if (r->cell == 3 && !r->date) {
            r->date = t->s;
            r->dn = t->n;
        }
    }
}

} // namespace

namespace {

int read_tomcat(pctx *c, const char *html, size_t len, int *)
{
    return tbody_rows(c, html, len, crow{1, 0, 0, 0, nullptr, nullptr, 0, 0}, emit, row_token);
}

} // namespace

namespace {

bool tomcat_owns(const page_head *h)
{
    return title_starts(h, lit_of("Directory Listing For [")) && head_holds(h, lit_of("<h1>Directory Listing For ["));
}

int tomcat_path(const char *title, size_t n, char **out)
{
    return title_path(title, n, lit_of("Directory Listing For ["), true, out);
}

} // namespace

extern const dialect dialect_tomcat = {
    KPDLP_TOMCAT, "tomcat", tomcat_owns, nullptr, {{read_tomcat, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}}, tomcat_path};

} // namespace kpdlp
