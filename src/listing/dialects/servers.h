// Readers of the listing pages of servers outside the table, pre and list layouts: Python's http.server,
// Go's FileServer, npm serve, webfs, mini_httpd, Twisted web, Tomcat's DefaultServlet and nginx's JSON and
// XML autoindex formats. Each server is told by positive evidence of its own markup (server_of) and read
// by a reader of its own that adds rows to the listing of its pctx and frees its own buffers on every road.
#pragma once

#include <stddef.h>
#include <string.h>

#include "layouts/layouts.h"

namespace kpdlp {

/***  Recognising the servers  ***/

// The dialect (KPDLP_PYTHON ... KPDLP_NGINX_XML) whose markup the page shows, or KPDLP_UNKNOWN. Looks at
// the page's first bytes, its head (the first k_server_head bytes) and its last bytes only, so it costs
// the same on a page of any size. Where two could match, the more specific test runs first.
int server_of(const char *html, size_t len);

// How far into a page server_of looks for the marks of a head.
inline constexpr size_t k_server_head = 16384;

// The rows of a page's table bodies, for readers whose rows are Row records with an `on` member: a <tr>
// inside <tbody> opens a copy of fresh; the next <tr>, </tbody>, </table> or the page's end closes it and
// hands it to emit(c, &row), which ends it (on = 0); the tokens between go to token(&row, &t). 0, or emit's first
// failure. Sets c->ended_inside when the page ends inside its table.
template <class Row, class Emit, class Token>
int tbody_rows(pctx *c, const char *html, size_t len, const Row &fresh, Emit emit, Token token)
{
    lexer lx{html, html + len, c->hook, c->hook_arg};
    tok t;
    int in_body = 0;
    Row r{};
    c->ended_inside = 1;
    for (;;) {
        next_tok(&lx, &t);
        follow_listing(&c->ended_inside, &t, "table");
        if (r.on && ends_row(&t, true)) {
            if (int rc = emit(c, &r))
                return rc;
        }
        if (t.type == T_EOF)
            return 0;
        if (t.type == T_OPEN && tag_eq(&t, "tbody"))
            in_body = 1;
        else if (t.type == T_CLOSE && tag_eq(&t, "tbody"))
            in_body = 0;
        else if (in_body && t.type == T_OPEN && tag_eq(&t, "tr"))
            r = fresh;
        else if (r.on)
            token(&r, &t);
    }
}

// What a line reader of each_line returns to end the walk early without an error.
inline constexpr int k_lines_done = 1;

// Hands every line of [p, e) to line(p, le), le at the line's "\n" or at e. A result of k_lines_done
// ends the walk with 0, any other non-zero result (a KPDLP_E_ code) ends it with that result.
template <class F> int each_line(const char *p, const char *e, F &&line)
{
    while (p < e) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(e - p));
        const char *le = nl ? nl : e;
        if (int rc = line(p, le))
            return rc == k_lines_done ? 0 : rc;
        p = le + 1;
    }
    return 0;
}

// The marks of a page that server_of finds to be dialect d's: m is zeroed but for its server, d, and its
// title (and lost), taken from the page's head. Such a page is read by its server's reader alone, so the
// marks of its rows are not needed: the other rows of the plan claim nothing on these marks.
void mark_server_page(const char *html, size_t len, int d, marks *m);

// The layout a server's pages have: KPDLP_V_ of the dialect d (KPDLP_V_NONE for another dialect).
constexpr int server_variant(int d)
{
    switch (d) {
    case KPDLP_PYTHON:
    case KPDLP_SERVE: return KPDLP_V_LIST;
    case KPDLP_GO:
    case KPDLP_WEBFS:
    case KPDLP_MINIHTTPD: return KPDLP_V_PRE;
    case KPDLP_TWISTED:
    case KPDLP_TOMCAT: return KPDLP_V_TABLE;
    case KPDLP_NGINX_JSON: return KPDLP_V_JSON;
    case KPDLP_NGINX_XML: return KPDLP_V_XML;
    default: return KPDLP_V_NONE;
    }
}

// Reads the rows of a page of dialect d into c: 0, or KPDLP_E_OOM / KPDLP_E_TOOMANY.
int parse_server(pctx *c, int d, const char *html, size_t len);

// index_path of a page of dialect d from its raw title (n bytes): the decoded folder path of Python's and
// Twisted's "Directory listing for /x/" and Tomcat's "Directory Listing For [/x/]"; NULL for the others,
// whose titles name no path from the root (mini_httpd writes it relative). 0, or KPDLP_E_OOM.
int server_index_path(int d, const char *title, size_t n, char **out);

/***  The readers  ***/
// Each returns 0, KPDLP_E_OOM or KPDLP_E_TOOMANY; the line readers also KPDLP_E_NOTLISTING when a line
// does not have the server's shape.

// Python: lines "<li><a href=\"H\">T</a></li>" inside "<ul>"; names from the percent-encoded href H.
int parse_python(pctx *c, const char *html, size_t len);
// Go: "<pre>\n", lines "<a href=\"H\">T</a>", "</pre>\n"; names from the escaped link text T, since H is not
// escaped for HTML. Names only.
int parse_go(pctx *c, const char *html, size_t len);
// npm serve: the links of ul#files classed "file" or "folder"; names from the title attribute.
int parse_serve(pctx *c, const char *html, size_t len);
// webfs: pre lines "perms user group Mon DD  YYYY  size unit <a href=\"H\">name</a>"; names raw.
int parse_webfs(pctx *c, const char *html, size_t len);
// mini_httpd: pre lines "<a href=\"H\">name (cut, padded)</a>    DDMonYYYY HH:MM   size"; names from H.
int parse_minihttpd(pctx *c, const char *html, size_t len);
// Twisted web: table rows "<td><a href>name</a></td><td>size</td><td>[type]</td><td>encoding</td>".
int parse_twisted(pctx *c, const char *html, size_t len);
// Tomcat: tbody rows of "<tt>" cells: link to the name, size in KiB, RFC 1123 date.
int parse_tomcat(pctx *c, const char *html, size_t len);
// nginx autoindex_format json: [{ "name":..., "type":..., "mtime":..., "size":N }, ...].
int parse_nginx_json(pctx *c, const char *html, size_t len);
// nginx autoindex_format xml: <list><directory mtime=..>name</directory><file mtime=.. size=N>name</file>.
int parse_nginx_xml(pctx *c, const char *html, size_t len);

/***  Shared by the readers  ***/

// How add_text_entry reads a name's bytes.
enum { NAME_RAW = 0, NAME_HTML = 1 };

// Offers the entry named by the n bytes at s (NAME_HTML: decoded as HTML; NAME_RAW: as they are, for
// pages that write names unescaped). A trailing "/" is dropped and makes the entry a folder; so does
// is_dir. size is the exact byte count or -1; date (dn bytes, copied) is the raw date text or NULL. A name
// holding a NUL or a reference to no character is rejected. Result as add_entry.
int add_text_entry(pctx *c, const char *s, size_t n, int how, int is_dir, long long size, const char *date, size_t dn);

// add_href for a row whose size is already a number (or -1): the entry it adds, if any, takes size.
int add_href_sized(pctx *c, const char *raw, size_t rn, long long size, const char *date, size_t dn);

// The count of the n bytes at s when they are 1 to 19 plain digits (no sign, no spaces), else -1.
long long plain_count(const char *s, size_t n);

// The n bytes at s with a leading "Ddd, " weekday dropped (the date reader refuses weekdays): RFC 1123
// "Sun, 02 Feb 2020 02:02:02 GMT" becomes "02 Feb 2020 02:02:02 GMT".
void drop_weekday(const char **s, size_t *n);

} // namespace kpdlp
