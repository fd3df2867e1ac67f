// nginx autoindex in its HTML format: an "Index of " heading over a pre of links, each followed by its
// date and size (columns "MS").
#include "dialects/dialect.h"

namespace kpdlp {

namespace {

int read_nginx(pctx *c, const char *html, size_t len, int *found) { return parse_pre(c, html, len, 1, found); }

bool nginx_claims(const marks *m) { return m->index_h1 && m->pre; }

} // namespace

extern const dialect dialect_nginx = {
    KPDLP_NGINX, "nginx", nullptr, nginx_claims, {{read_nginx, KPDLP_V_PRE, nullptr, SETTLES_ALWAYS}}, nullptr};

} // namespace kpdlp
