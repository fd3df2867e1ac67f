// Apache mod_autoindex, in its three layouts: the table (FancyIndexing with HTMLTable), the pre (fancy
// indexing without the table) and the bullet list (no fancy indexing). Its marks are the sort links, the
// icons' alt texts, the address line and the "Index of " heading.
#include "dialects/dialect.h"

namespace kpdlp {

namespace {

int read_table(pctx *c, const char *html, size_t len, int *found) { return parse_apache_table(c, html, len, found); }
int read_pre(pctx *c, const char *html, size_t len, int *found) { return parse_pre(c, html, len, 0, found); }
int read_list(pctx *c, const char *html, size_t len, int *) { return parse_apache_list(c, html, len); }

// Apache links "Parent Directory" by the parent's path from the root; another program's list links it "../".
bool apache_marks(const marks *m)
{
    return m->apache_alt || m->apache_address || (m->index_h1 && m->parent_li && !m->parent_up);
}
// With FancyIndexing HTMLTable and no sort links, icons or address line, the heading and the column
// title "Last modified" are Apache's marks.
bool apache_claims(const marks *m) { return m->sort_link || apache_marks(m) || (m->index_h1 && m->th_last_modified); }
// A root listing in list form has no "Parent Directory" item and, with the signature off, no address
// line; its heading and list links are all that is left to recognise it by (and a page of that form
// holds no table). Tried last of all.
bool root_list_claims(const marks *m) { return m->index_h1 && m->li_anchor && !m->tr; }

// A page without a tr gives the table parser nothing to find; without sort links, only a page whose
// table cells hold links is read as a table.
bool table_when(const marks *m) { return m->tr && (m->sort_link || m->table_anchor_row); }
bool has_pre(const marks *m) { return m->pre; }
bool has_li(const marks *m) { return m->li_anchor; }

} // namespace

extern const dialect dialect_apache = {KPDLP_APACHE,
                                       "apache",
                                       nullptr,
                                       apache_claims,
                                       {{read_table, KPDLP_V_TABLE, table_when, SETTLES_FOUND},
                                        {read_pre, KPDLP_V_PRE, has_pre, SETTLES_FOUND},
                                        {read_list, KPDLP_V_LIST, has_li, SETTLES_ALWAYS}},
                                       nullptr};
extern const dialect dialect_apache_root_list = {
    KPDLP_APACHE, "apache", nullptr, root_list_claims, {{read_list, KPDLP_V_LIST, nullptr, SETTLES_ALWAYS}}, nullptr};

} // namespace kpdlp
