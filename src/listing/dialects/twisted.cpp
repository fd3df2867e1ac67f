// Twisted web's static listing: rows of a table body, four cells each:
//   <tr class="odd"><td><a href="H">name</a></td><td>1023B</td><td>[text/plain]</td><td></td></tr>
//   <tr class="even"><td><a href="sub/">sub/</a></td><td></td><td>[Directory]</td><td></td></tr>
// Names from the percent-encoded href. Sizes: "NB" below 1024 bytes is the exact count; "1K", "5M", "2G"
// are rounded (-1). No times.
#include <string.h>

#include "layouts/layouts.h"
#include "dialects/shared.h"
#include "values/values.h"

namespace kpdlp {

namespace {

struct trow {
    int on, cell;
    const char *href, *size, *type; // views into the page
    size_t hn, sn, tn;
};

// The byte count of a size cell: "NB" exactly, else -1.
long long twisted_size(const char *s, size_t n)
{
    if (!s || n < 2 || s[n - 1] != 'B')
        return -1;
    return plain_count(s, n - 1);
}

int emit(pctx *c, trow *r)
{
    r->on = 0;
    if (!r->href) {
        c->out->rejected++;
        return 0;
    }
    bool dir = r->type && r->tn == 11 && memcmp(r->type, "[Directory]", 11) == 0;
    size_t before = c->out->count;
    int rc = add_href_sized(c, r->href, r->hn, dir ? -1 : twisted_size(r->size, r->sn), nullptr, 0);
    if (rc == 0 && dir && c->out->count > before)
        c->out->entries[before].is_dir = 1;
    return rc;
}

void row_token(trow *r, const tok *t)
{
    if (t->type == T_OPEN && tag_eq(t, "td"))
        r->cell++;
    else if (t->type == T_OPEN && tag_eq(t, "a") && r->cell == 1 && !r->href) {
        const char *v;
        size_t vn;
        if (get_attr(t, "href", &v, &vn)) {
            r->href = v;
            r->hn = vn;
        }
    } else if (t->type == T_TEXT && r->cell == 2 && !r->size) {
        r->size = t->s;
        r->sn = t->n;
    } else if (t->type == T_TEXT && r->cell == 3 && !r->type) {
        r->type = t->s;
        r->tn = t->n;
    }
}

} // namespace

namespace {

int read_twisted(pctx *c, const char *html, size_t len, int *)
{
    return tbody_rows(c, html, len, trow{1, 0, nullptr, nullptr, nullptr, 0, 0, 0}, emit, row_token);
}

} // namespace

namespace {

// Twisted's heading is Python's; its table with these column heads is its own.
bool twisted_owns(const page_head *h)
{
    return title_starts(h, lit_of("Directory listing for ")) && head_holds(h, lit_of("<h1>Directory listing for ")) &&
           head_holds(h, lit_of("<th>Filename</th>")) && head_holds(h, lit_of("<th>Content encoding</th>"));
}

int twisted_path(const char *title, size_t n, char **out)
{
    return title_path(title, n, lit_of("Directory listing for "), false, out);
}

} // namespace

extern const dialect dialect_twisted = {
    KPDLP_TWISTED, "twisted", twisted_owns, nullptr, {{read_twisted, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}},
    twisted_path};

} // namespace kpdlp
