// Recognising the servers with readers of their own, the dispatch to their readers, their index paths and
// the entry helpers the readers share.
#include <stdlib.h>
#include <string.h>

#include "layouts/layouts.h"
#include "dialects/servers.h"
#include "values/values.h"

namespace kpdlp {

/***  Recognising the servers  ***/

namespace {

// A literal with its length.
struct lit {
    const char *s;
    size_t n;
};
template <size_t N> constexpr lit lit_of(const char (&s)[N]) { return lit{s, N - 1}; }

bool starts(const char *p, const char *e, lit w) { return (size_t)(e - p) >= w.n && memcmp(p, w.s, w.n) == 0; }
bool ends(const char *p, const char *e, lit w) { return (size_t)(e - p) >= w.n && memcmp(e - w.n, w.s, w.n) == 0; }
bool holds(const char *p, size_t n, lit w) { return memmem(p, n, w.s, w.n) != nullptr; }

const char *skip_ws(const char *p, const char *e)
{
    while (p < e && is_sp((unsigned char)*p))
        p++;
    return p;
}

// Go 1.19 writes the bare pre; later releases put a doctype and a viewport line before it.
constexpr lit k_go_head = lit_of("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n");
constexpr lit k_go_pre = lit_of("<pre>\n");

bool is_go(const char *p, const char *e)
{
    if (starts(p, e, k_go_head))
        p += k_go_head.n;
    if (!starts(p, e, k_go_pre))
        return false;
    p += k_go_pre.n;
    return (starts(p, e, lit_of("<a href=\"")) || starts(p, e, lit_of("</pre>\n"))) && ends(p, e, lit_of("</pre>\n"));
}

// nginx opens its array with "[" and every object with { "name":" ; an empty folder is "[\r\n]".
bool is_nginx_json(const char *p, const char *e)
{
    p = skip_ws(p, e);
    if (p == e || *p != '[')
        return false;
    p = skip_ws(p + 1, e);
    return starts(p, e, lit_of("]")) || starts(p, e, lit_of("{ \"name\":\""));
}

bool is_nginx_xml(const char *p, const char *e)
{
    constexpr lit decl = lit_of("<?xml version=\"1.0\"?>");
    return starts(p, e, decl) && starts(skip_ws(p + decl.n, e), e, lit_of("<list>"));
}

// mini_httpd signs every listing in an address line at its end.
constexpr size_t k_tail = 512;

bool is_minihttpd(const char *html, size_t len, size_t hn)
{
    size_t tn = len < k_tail ? len : k_tail;
    return holds(html, hn, lit_of("<h4>Index of ")) && holds(html, hn, lit_of("<pre>")) &&
           holds(html + len - tn, tn, lit_of("<a href=\"http://www.acme.com/software/mini_httpd/\">mini_httpd/"));
}

// A page of one of these servers opens with markup of its own: its title, or webfs's and mini_httpd's
// heading, all well inside the first few kilobytes. A page of any other server pays one search for its
// title and two short ones for those headings.
constexpr size_t k_opening = 4096;

int by_title(const char *html, size_t hn, const char *t)
{
    const char *e = html + hn;
    if (starts(t, e, lit_of("Directory Listing For [")))
        return holds(html, hn, lit_of("<h1>Directory Listing For [")) ? (int)KPDLP_TOMCAT : (int)KPDLP_UNKNOWN;
    if (starts(t, e, lit_of("Directory listing for "))) {
        if (!holds(html, hn, lit_of("<h1>Directory listing for ")))
            return KPDLP_UNKNOWN;
        // Twisted's heading is Python's; its table with these column heads is its own.
        if (holds(html, hn, lit_of("<th>Filename</th>")) && holds(html, hn, lit_of("<th>Content encoding</th>")))
            return KPDLP_TWISTED;
        return holds(html, hn, lit_of("<hr>\n<ul>\n")) ? (int)KPDLP_PYTHON : (int)KPDLP_UNKNOWN;
    }
    if (starts(t, e, lit_of("Files within ")))
        return holds(html, hn, lit_of("<ul id=\"files\">")) ? (int)KPDLP_SERVE : (int)KPDLP_UNKNOWN;
    return KPDLP_UNKNOWN;
}

} // namespace

int server_of(const char *html, size_t len)
{
    const char *e = html + len;
    if (is_nginx_json(html, e))
        return KPDLP_NGINX_JSON;
    if (is_nginx_xml(html, e))
        return KPDLP_NGINX_XML;
    if (is_go(html, e))
        return KPDLP_GO;
    size_t hn = len < k_server_head ? len : k_server_head;
    constexpr lit title = lit_of("<title>");
    if (const char *t = (const char *)memmem(html, hn, title.s, title.n))
        if (int d = by_title(html, hn, t + title.n))
            return d;
    size_t on = len < k_opening ? len : k_opening;
    if (holds(html, on, lit_of("<h1>listing: ")) &&
        holds(html, hn, lit_of("<b>access      user      group     date             size  name</b>")))
        return KPDLP_WEBFS;
    if (holds(html, on, lit_of("<h4>Index of ")) && is_minihttpd(html, len, hn))
        return KPDLP_MINIHTTPD;
    return KPDLP_UNKNOWN;
}

int parse_server(pctx *c, int d, const char *html, size_t len)
{
    switch (d) {
    case KPDLP_PYTHON: return parse_python(c, html, len);
    case KPDLP_GO: return parse_go(c, html, len);
    case KPDLP_SERVE: return parse_serve(c, html, len);
    case KPDLP_WEBFS: return parse_webfs(c, html, len);
    case KPDLP_MINIHTTPD: return parse_minihttpd(c, html, len);
    case KPDLP_TWISTED: return parse_twisted(c, html, len);
    case KPDLP_TOMCAT: return parse_tomcat(c, html, len);
    case KPDLP_NGINX_JSON: return parse_nginx_json(c, html, len);
    case KPDLP_NGINX_XML: return parse_nginx_xml(c, html, len);
    default: return 0;
    }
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

int server_index_path(int d, const char *title, size_t n, char **out)
{
    *out = nullptr;
    if (!title)
        return 0;
    const char *s = title;
    trim(&s, &n);
    lit pre = d == KPDLP_TOMCAT ? lit_of("Directory Listing For [") : lit_of("Directory listing for ");
    if ((d != KPDLP_PYTHON && d != KPDLP_TWISTED && d != KPDLP_TOMCAT) || !starts(s, s + n, pre))
        return 0;
    s += pre.n;
    n -= pre.n;
    if (d == KPDLP_TOMCAT) {
        if (n == 0 || s[n - 1] != ']')
            return 0;
        n--;
    }
    int bad = 0;
    char *p = kpdlp_html_decode(s, n, &bad);
    if (!p)
        return KPDLP_E_OOM;
    if (bad || *p != '/')
        free(p);
    else
        *out = p;
    return 0;
}

/***  Shared by the readers  ***/

namespace {

char *copy_n(const char *s, size_t n)
{
    char *p = (char *)malloc(n + 1);
    if (p) {
        memcpy(p, s, n);
        p[n] = 0;
    }
    return p;
}

} // namespace

int add_text_entry(pctx *c, const char *s, size_t n, int how, int is_dir, long long size, const char *date, size_t dn)
{
    // A NUL of the page would end the name early and name another file.
    int bad = n && memchr(s, 0, n) != nullptr;
    char *name = how == NAME_HTML && !plain_text(s, n) ? kpdlp_html_decode(s, n, &bad) : copy_n(s, n);
    if (!name)
        return KPDLP_E_OOM;
    size_t nn = strlen(name);
    if (nn > 1 && name[nn - 1] == '/') {
        name[nn - 1] = 0;
        is_dir = 1;
    }
    if (bad) {
        free(name);
        name = nullptr;
    }
    char *dt = nullptr;
    if (date && !(dt = copy_n(date, dn))) {
        free(name);
        return KPDLP_E_OOM;
    }
    return add_entry(c, name, is_dir, is_dir ? -1 : size, dt);
}

int add_href_sized(pctx *c, const char *raw, size_t rn, long long size, const char *date, size_t dn)
{
    size_t before = c->out->count;
    int rc = add_href(c, raw, rn, nullptr, 0, date, dn);
    if (rc == 0 && c->out->count > before && !c->out->entries[before].is_dir)
        c->out->entries[before].size = size;
    return rc;
}

long long plain_count(const char *s, size_t n)
{
    if (n == 0 || n > 19)
        return -1;
    long long v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_digit((unsigned char)s[i]))
            return -1;
        int d = s[i] - '0';
        if (v > (0x7fffffffffffffffLL - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    return v;
}

void drop_weekday(const char **s, size_t *n)
{
    const char *p = *s;
    if (*n >= 5 && is_alpha((unsigned char)p[0]) && is_alpha((unsigned char)p[1]) && is_alpha((unsigned char)p[2]) &&
        p[3] == ',' && p[4] == ' ') {
        *s += 5;
        *n -= 5;
    }
}

} // namespace kpdlp
