// Caddy's browse template and the family that keeps its markup (rclone serve http): the row's first link
// in a td, the bytes in a td's data-order attribute, the time in a time element's datetime attribute (ISO,
// or Go's time text). Caddy's footer links to its home; rclone keeps the template's sort links but not that
// footer, so Caddy's record comes first.
#include "dialects/dialect.h"

namespace kpdlp {

namespace {

constexpr cell_spec k_cells = {{{nullptr, 0}, {nullptr, 0}, {nullptr, 0}}, true, true};

int read_rclone(pctx *c, const char *html, size_t len, int *found) { return read_cells(c, &k_cells, html, len, found); }

// Caddy 2.6 reads at most this many entries of a folder before it sorts them, and its page says nothing
// of the rest: its limit and offset parameters page through those entries only, so the rest of the
// folder cannot be asked for. A page of that many rows is answered as partial.
constexpr size_t k_browse_limit = 10000;

int read_caddy(pctx *c, const char *html, size_t len, int *found)
{
    int rc = read_cells(c, &k_cells, html, len, found);
    if (rc == 0 && c->out->count + c->out->rejected >= k_browse_limit)
        c->out->partial = 1;
    return rc;
}

bool caddy_claims(const marks *m) { return m->caddy_footer && m->sort_dirfirst; }
bool rclone_claims(const marks *m) { return m->sort_dirfirst; }

} // namespace

extern const dialect dialect_caddy = {
    KPDLP_CADDY, "caddy", nullptr, caddy_claims, {{read_caddy, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}}, nullptr};
extern const dialect dialect_rclone = {
    KPDLP_RCLONE, "rclone", nullptr, rclone_claims, {{read_rclone, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}}, nullptr};

} // namespace kpdlp
