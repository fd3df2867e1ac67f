// IIS directory browsing: a pre whose rows end in <br>, each the date, the size or "&lt;dir&gt;", then
// the link (an absolute path), under a "[To Parent Directory]" link. The date is written in the server's
// culture, down to Korean morning and afternoon markers. The general reader reads these rows; the record
// is here so that such a page is named for what it is, and so that only its own markup claims it.
#include <string.h>

#include "dialects/dialect.h"
#include "general/general.h"

namespace kpdlp {

namespace {

// Bytes of the page's start searched for the marks: the parent link and the first rows come first.
constexpr size_t k_iis_head = 65536;

bool has_ci(const char *s, size_t n, const char *w)
{
    size_t wn = strlen(w);
    for (size_t i = 0; i + wn <= n; i++)
        if (lc((unsigned char)s[i]) == lc((unsigned char)w[0]) && ci_eqn(s + i, wn, w))
            return true;
    return false;
}

bool iis_page(const char *html, size_t len)
{
    size_t n = len < k_iis_head ? len : k_iis_head;
    count_work(n);
    if (!has_ci(html, n, "<pre>") || !has_ci(html, n, "<br>"))
        return false;
    return has_ci(html, n, "[To Parent Directory]</A>") || has_ci(html, n, "&lt;dir&gt; <A HREF=");
}

} // namespace

namespace {

int read_iis(pctx *c, const char *html, size_t len, int *found)
{
    if (!iis_page(html, len))
        return 0;
    int rc = parse_general(c, html, len, found);
    if (*found && c->out->variant != KPDLP_V_PRE) {
        // Another layout is no IIS page after all: its rows are the general reader's to give.
        *found = 0;
        drop_rows(c);
    } else if (*found)
        // A page whose dates leave the order open ("5/7/2020" throughout) is written in the server's
        // culture; IIS ships with en-US, whose short date is month first and pads neither part.
        c->date_fallback = KPDLP_DATE_MDY;
    return rc;
}

bool every_page(const marks *) { return true; }

} // namespace

// IIS writes no mark the marking pass knows; its reader looks for its own and finds nothing elsewhere.
extern const dialect dialect_iis = {
    KPDLP_IIS, "iis", nullptr, every_page, {{read_iis, KPDLP_V_PRE, nullptr, SETTLES_FOUND}}, nullptr};

} // namespace kpdlp
