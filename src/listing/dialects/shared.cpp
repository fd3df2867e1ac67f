// The helpers the dialects' own readers share: index paths from titles, and rows whose size is a number.
#include <stdlib.h>
#include <string.h>

#include "dialects/shared.h"
#include "values/values.h"

namespace kpdlp {

int title_path(const char *title, size_t n, lit prefix, bool bracketed, char **out)
{
    *out = nullptr;
    if (!title)
        return 0;
    const char *s = title;
    trim(&s, &n);
    if (!starts(s, s + n, prefix))
        return 0;
    s += prefix.n;
    n -= prefix.n;
    if (bracketed) {
        if (n == 0 || s[n - 1] != ']')
            return 0;
        n--;
    }
    int bad = 0;
    char *p = kpdlp_html_decode(s, n, &bad);
    if (!p)
        return KPDLP_E_OOM;
    if (bad || *p != '/')
        free(p);
    else
        *out = p;
    return 0;
}

/***  Shared by the readers  ***/

int add_href_sized(pctx *c, const char *raw, size_t rn, long long size, const char *date, size_t dn)
{
    size_t before = c->out->count;
    int rc = add_href(c, raw, rn, nullptr, 0, date, dn);
    if (rc == 0 && c->out->count > before && !c->out->entries[before].is_dir)
        c->out->entries[before].size = size;
    return rc;
}

} // namespace kpdlp
