// lighttpd mod_dirlisting: a table summarised "Directory Listing", the link in td.n, the date in td.m and
// the size, rounded ("0.1K"), in td.s.
#include "dialects/dialect.h"

namespace kpdlp {

namespace {

constexpr cell_spec k_cells = {{{"n", 1}, {"s", 1}, {"m", 1}}, false, false};

int read_lighttpd(pctx *c, const char *html, size_t len, int *found)
{
    return read_cells(c, &k_cells, html, len, found);
}

bool lighttpd_claims(const marks *m) { return m->dirlisting_table; }

} // namespace

extern const dialect dialect_lighttpd = {
    KPDLP_LIGHTTPD, "lighttpd", nullptr, lighttpd_claims, {{read_lighttpd, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}},
    nullptr};

} // namespace kpdlp
