// Caddy's browse template from 2.7 on: the same footer and sort links as before, but the exact bytes in a
// size cell's data-size attribute (its text rounded, "199 KiB") and the rows laid out as the general
// reader reads them. The record comes before Caddy's older one and hands every page without such a
// cell on to it, so older pages are read as they always were.
#include <string.h>

#include "dialects/dialect.h"
#include "general/general.h"

namespace kpdlp {

namespace {

constexpr char k_size_cell[] = "<td class=\"size\" data-size=\"";

int read_caddy27(pctx *c, const char *html, size_t len, int *found)
{
    count_work(len);
    if (!memmem(html, len, k_size_cell, sizeof k_size_cell - 1))
        return 0;
    int rc = parse_general(c, html, len, found);
    if (*found && c->out->variant != KPDLP_V_TABLE) {
        *found = 0;
        drop_rows(c);
    }
    return rc;
}

bool caddy27_claims(const marks *m) { return m->caddy_footer && m->sort_dirfirst; }

} // namespace

// It shares Caddy's code and name: it is Caddy's page, of a newer template.
extern const dialect dialect_caddy27 = {
    KPDLP_CADDY, "caddy", nullptr, caddy27_claims, {{read_caddy27, KPDLP_V_TABLE, nullptr, SETTLES_FOUND}}, nullptr};

} // namespace kpdlp
