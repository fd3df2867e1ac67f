// The nginx fancyindex module: a table with id "list", the link in td.link, the size in td.size (bare
// bytes, or "1023 B" / "1.0 KiB") and the date in td.date.
#include "dialects/dialect.h"

namespace kpdlp {

namespace {

constexpr cell_spec k_cells = {{{"link", 4}, {"size", 4}, {"date", 4}}, false, false};

int read_fancyindex(pctx *c, const char *html, size_t len, int *found)
{
    return read_cells(c, &k_cells, html, len, found);
}

bool fancyindex_claims(const marks *m) { return m->table_list && m->td_link; }

} // namespace

extern const dialect dialect_fancyindex = {KPDLP_FANCYINDEX,
                                           "fancyindex",
                                           nullptr,
                                           fancyindex_claims,
                                           {{read_fancyindex, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}},
                                           nullptr};

} // namespace kpdlp
