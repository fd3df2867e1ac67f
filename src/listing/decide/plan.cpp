// The decision order of the parse driver, as one list of dialect records (dialects/dialect.h). The records
// of servers that write markup of their own come first: a page one of them owns is read by it alone. The
// others claim a page by its marks; a page's plan is the layouts of every record that claims it, record by
// record, and the driver runs them in that order until one settles the page. More specific dialects come
// first, so that when two could claim a page the more specific wins.
#include <string.h>

#include "decide/plan.h"

namespace kpdlp {

namespace {

constexpr const dialect *k_order[] = {
    // Told by markup of their own; where two could match, the more specific test comes first.
    &dialect_nginx_json,
    &dialect_nginx_xml,
    &dialect_go,
    &dialect_tomcat,
    &dialect_twisted, // its heading is Python's
    &dialect_python,
    &dialect_serve,
    &dialect_webfs,
    &dialect_minihttpd,
    &dialect_hfs,
    // Claimed by the marks of the whole page.
    &dialect_caddy27, // Caddy's newer template; hands the older one on
    &dialect_caddy,
    &dialect_rclone,
    &dialect_fancyindex,
    &dialect_lighttpd,
    &dialect_node,
    &dialect_aspnet,
    &dialect_apache,
    &dialect_nginx,
    &dialect_apache_root_list,
    // Claimed by every page: IIS by its reader's look for its markup, then whatever repeats.
    &dialect_iis,
    &dialect_general,
};

// Built for measuring the general reader on the pages of the servers that have readers of their own.
#ifdef KPDLP_GENERAL_ONLY
constexpr bool k_general_only = true;
#else
constexpr bool k_general_only = false;
#endif

// Every layout of every record fits a page's plan, even when all records claim the page.
static_assert(sizeof k_order / sizeof k_order[0] * k_layouts <= k_plan_max, "raise k_plan_max");

// A page one record owns is claimed by that record; its marks are zeroed, so of the others only the
// records that claim every page claim it too.
bool claims(const dialect *d, const marks *m)
{
    if (k_general_only && d->code != KPDLP_GENERAL)
        return false;
    if (d->owns)
        return m->server == d->code;
    return d->claims(m);
}

} // namespace

const dialect *dialect_of(int d)
{
    for (const dialect *r : k_order)
        if (r->code == d)
            return r;
    return nullptr;
}

int owner_of(const char *html, size_t len)
{
    page_head h{html, html + len, len < k_server_head ? len : k_server_head, nullptr};
    constexpr char k_title[] = "<title>";
    if (const char *t = (const char *)memmem(html, h.head_n, k_title, sizeof k_title - 1))
        h.title = t + sizeof k_title - 1;
    for (const dialect *d : k_order)
        if (d->owns && d->owns(&h))
            return d->code;
    return KPDLP_UNKNOWN;
}

void mark_server_page(const char *html, size_t len, int d, marks *m)
{
    marks h;
    scan_marks(html, len < k_server_head ? len : k_server_head, &h);
    memset(m, 0, sizeof *m);
    m->title = h.title;
    m->title_n = h.title_n;
    m->lost = h.lost;
    m->server = d;
}

size_t plan_page(const marks *m, plan_step *steps, size_t cap)
{
    size_t n = 0;
    for (const dialect *d : k_order) {
        if (!claims(d, m))
            continue;
        for (const layout &l : d->layouts) {
            if (!l.read)
                break;
            if (l.when && !l.when(m))
                continue;
            if (n == cap)
                return n;
            steps[n++] = plan_step{d->code, l.variant, l.read, l.settles};
        }
    }
    return n;
}

reader_fn first_reader(const marks *m)
{
    plan_step s;
    // The readers that claim every page are no guess: they would stop the head's widening at once.
    return plan_page(m, &s, 1) && s.dialect != KPDLP_IIS && s.dialect != KPDLP_GENERAL ? s.read : nullptr;
}

} // namespace kpdlp
