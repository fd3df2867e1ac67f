// Caddy's browse template and the family that keeps its markup (rclone serve http): the row's first link
// in a td, the bytes in a td's data-order attribute, the time in a time element's datetime attribute (ISO,
// or Go's time text). Caddy's footer links to its home; rclone keeps the template's sort links but not that
// footer, so Caddy's record comes first.
#include "dialects/dialect.h"

namespace kpdlp {

namespace {

constexpr cell_spec k_cells = {{{nullptr, 0}, {nullptr, 0}, {nullptr, 0}}, true, true};

int read_caddy(pctx *c, const char *html, size_t len, int *found) { return read_cells(c, &k_cells, html, len, found); }

bool caddy_claims(const marks *m) { return m->caddy_footer && m->sort_dirfirst; }
bool rclone_claims(const marks *m) { return m->sort_dirfirst; }

} // namespace

extern const dialect dialect_caddy = {
    KPDLP_CADDY, "caddy", nullptr, caddy_claims, {{read_caddy, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}}, nullptr};
extern const dialect dialect_rclone = {
    KPDLP_RCLONE, "rclone", nullptr, rclone_claims, {{read_caddy, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}}, nullptr};

} // namespace kpdlp
