// The decision order of the parse driver, as one table. Each row is a dialect: the marks that claim a
// page for it and the layouts it reads, in their order of fallback. A page's plan is the layouts of every
// row that claims it, row by row; the driver runs them in that order until one settles the page. More
// specific dialects come first, so that when two could claim a page the more specific wins. Adding a
// dialect is one row here plus its reader.
#include "decide/plan.h"

namespace kpdlp {

namespace {

/***  Readers  ***/

int read_aspnet(pctx *c, const char *html, size_t len, int *) { return parse_aspnet(c, html, len); }
int read_apache_table(pctx *c, const char *html, size_t len, int *found)
{
    return parse_apache_table(c, html, len, found);
}
int read_apache_pre(pctx *c, const char *html, size_t len, int *found) { return parse_pre(c, html, len, 0, found); }
int read_nginx_pre(pctx *c, const char *html, size_t len, int *found) { return parse_pre(c, html, len, 1, found); }
int read_apache_list(pctx *c, const char *html, size_t len, int *) { return parse_apache_list(c, html, len); }
template <int D> int read_server(pctx *c, const char *html, size_t len, int *) { return parse_server(c, D, html, len); }

/***  Claims and conditions  ***/

bool always(const marks *) { return true; }

// The servers of dialects/servers.h: server_of tells them by their own markup, which the dialects below never
// write.
template <int D> bool server_claims(const marks *m) { return m->server == D; }

// Caddy's footer links to its home; rclone serve http keeps the template's sort links but not that footer.
bool caddy_claims(const marks *m) { return m->caddy_footer && m->sort_dirfirst; }
bool rclone_claims(const marks *m) { return m->sort_dirfirst; }
bool fancyindex_claims(const marks *m) { return m->table_list && m->td_link; }
bool lighttpd_claims(const marks *m) { return m->dirlisting_table; }
bool node_claims(const marks *m) { return m->td_display_name && m->tr; }
bool aspnet_claims(const marks *m) { return m->tr_filedir || (m->table_index && m->section_main); }
bool apache_marks(const marks *m) { return m->apache_alt || m->apache_address || (m->index_h1 && m->parent_li); }
// With FancyIndexing HTMLTable and no sort links, icons or address line, the heading and the column
// title "Last modified" are Apache's marks.
bool apache_claims(const marks *m) { return m->sort_link || apache_marks(m) || (m->index_h1 && m->th_last_modified); }
bool nginx_claims(const marks *m) { return m->index_h1 && m->pre; }
// A root listing in list form has no "Parent Directory" item and, with the signature off, no address
// line; its heading and list links are all that is left to recognise it by.
bool index_list_claims(const marks *m) { return m->index_h1 && m->li_anchor; }

// A page without a tr gives the table parser nothing to find; without sort links, only a page whose
// table cells hold links is read as a table.
bool apache_table_when(const marks *m) { return m->tr && (m->sort_link || m->table_anchor_row); }
bool has_pre(const marks *m) { return m->pre; }
bool has_li(const marks *m) { return m->li_anchor; }

/***  The table  ***/

struct layout {
    reader_fn read; // NULL ends the row
    int variant;
    bool (*when)(const marks *m);
    int settles;
};

constexpr int k_layouts = 3;

struct dialect_row {
    int dialect;
    bool (*claims)(const marks *m);
    layout layouts[k_layouts];
};

// The row of one of those servers: its own reader, tried once.
template <int D> constexpr dialect_row server_row()
{
    return {D, server_claims<D>, {{read_server<D>, server_variant(D), always, SETTLES_ALWAYS}}};
}

constexpr dialect_row k_plan[] = {
    server_row<KPDLP_NGINX_JSON>(),
    server_row<KPDLP_NGINX_XML>(),
    server_row<KPDLP_GO>(),
    server_row<KPDLP_TOMCAT>(),
    server_row<KPDLP_TWISTED>(),
    server_row<KPDLP_PYTHON>(),
    server_row<KPDLP_SERVE>(),
    server_row<KPDLP_WEBFS>(),
    server_row<KPDLP_MINIHTTPD>(),
    {KPDLP_CADDY, caddy_claims, {{parse_caddy, KPDLP_V_TABLE, always, SETTLES_ALWAYS}}},
    {KPDLP_RCLONE, rclone_claims, {{parse_caddy, KPDLP_V_TABLE, always, SETTLES_ALWAYS}}},
    {KPDLP_FANCYINDEX, fancyindex_claims, {{parse_fancyindex, KPDLP_V_TABLE, always, SETTLES_ALWAYS}}},
    {KPDLP_LIGHTTPD, lighttpd_claims, {{parse_lighttpd, KPDLP_V_TABLE, always, SETTLES_ALWAYS}}},
    {KPDLP_NODE, node_claims, {{parse_node, KPDLP_V_TABLE, always, SETTLES_ALWAYS}}},
    {KPDLP_ASPNET, aspnet_claims, {{read_aspnet, KPDLP_V_TABLE, always, SETTLES_ALWAYS}}},
    {KPDLP_APACHE,
     apache_claims,
     {{read_apache_table, KPDLP_V_TABLE, apache_table_when, SETTLES_FOUND},
      {read_apache_pre, KPDLP_V_PRE, has_pre, SETTLES_FOUND},
      {read_apache_list, KPDLP_V_LIST, has_li, SETTLES_ALWAYS}}},
    {KPDLP_NGINX, nginx_claims, {{read_nginx_pre, KPDLP_V_PRE, always, SETTLES_ALWAYS}}},
    {KPDLP_APACHE, index_list_claims, {{read_apache_list, KPDLP_V_LIST, always, SETTLES_ALWAYS}}},
};

// Every layout of every row fits a page's plan, even when all rows claim the page. (Counted by variant:
// every layout has one, and a function's address is no constant a sanitised build compares.)
constexpr size_t layouts_in_plan()
{
    size_t n = 0;
    for (const dialect_row &r : k_plan)
        for (const layout &l : r.layouts)
            n += l.variant != KPDLP_V_NONE;
    return n;
}
static_assert(layouts_in_plan() <= k_plan_max, "raise k_plan_max");

} // namespace

size_t plan_page(const marks *m, plan_step *steps, size_t cap)
{
    size_t n = 0;
    for (const dialect_row &r : k_plan) {
        if (!r.claims(m))
            continue;
        for (const layout &l : r.layouts) {
            if (!l.read)
                break;
            if (!l.when(m))
                continue;
            if (n == cap)
                return n;
            steps[n++] = plan_step{r.dialect, l.variant, l.read, l.settles};
        }
    }
    return n;
}

reader_fn first_reader(const marks *m)
{
    plan_step s;
    return plan_page(m, &s, 1) ? s.read : nullptr;
}

} // namespace kpdlp
