// node http-server: the link in td.display-name, the size in td.file-size ("1023B" / "1.0k") and the date
// in td.last-modified.
#include "dialects/dialect.h"

namespace kpdlp {

namespace {

constexpr cell_spec k_cells = {{{"display-name", 12}, {"file-size", 9}, {"last-modified", 13}}, false, false};

int read_node(pctx *c, const char *html, size_t len, int *found) { return read_cells(c, &k_cells, html, len, found); }

bool node_claims(const marks *m) { return m->td_display_name && m->tr; }

} // namespace

extern const dialect dialect_node = {
    KPDLP_NODE, "node", nullptr, node_claims, {{read_node, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}}, nullptr};

} // namespace kpdlp
