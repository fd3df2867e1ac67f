// The Apache bullet-list layout: the first link of every list item names an entry; no sizes, no dates.
#include "layouts/layouts.h"
#include "values/values.h"

namespace kpdlp {

namespace {

int item_link(pctx *c, const tok *t)
{
    const char *v;
    size_t vn;
    if (!get_attr(t, "href", &v, &vn))
        return 0;
    return add_href(c, v, vn, nullptr, 0, nullptr, 0);
}

} // namespace

int parse_apache_list(pctx *c, const char *html, size_t len)
{
    lexer L = page_lexer(c, html, len);
    tok t;
    int in_li = 0;
    c->ended_inside = 1;
    for (next_tok(&L, &t); t.type != T_EOF; next_tok(&L, &t)) {
        follow_listing(&c->ended_inside, &t, "ul");
        if (t.type == T_OPEN && tag_eq(&t, "li"))
            in_li = 1;
        else if (t.type == T_OPEN && tag_eq(&t, "a") && in_li) {
            // only the first link of an item counts, with or without an href
            in_li = 0;
            int rc = item_link(c, &t);
            if (rc)
                return rc;
        } else if (t.type == T_CLOSE && (tag_eq(&t, "li") || tag_eq(&t, "ul")))
            in_li = 0;
    }
    return 0;
}

} // namespace kpdlp
