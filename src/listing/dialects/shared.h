// What the dialects' own readers share: telling a page by markup of its own (positive evidence that no
// other server writes), walking table bodies and lines, index paths from titles, and rows whose size is
// already a number (entries from texts are the entry table's add_text_entry). Each reader adds rows to the
// listing of its pctx and frees its own buffers on every road.
#pragma once

#include <stddef.h>
#include <string.h>

#include "dialects/dialect.h"

namespace kpdlp {

/***  Telling a page by its own markup  ***/

// A literal with its length.
struct lit {
    const char *s;
    size_t n;
};
template <size_t N> constexpr lit lit_of(const char (&s)[N]) { return lit{s, N - 1}; }

inline bool starts(const char *p, const char *e, lit w) { return (size_t)(e - p) >= w.n && memcmp(p, w.s, w.n) == 0; }
inline bool ends(const char *p, const char *e, lit w)
{
    return (size_t)(e - p) >= w.n && memcmp(e - w.n, w.s, w.n) == 0;
}
inline bool holds(const char *p, size_t n, lit w) { return memmem(p, n, w.s, w.n) != nullptr; }
inline const char *skip_ws(const char *p, const char *e)
{
    while (p < e && is_sp((unsigned char)*p))
        p++;
    return p;
}
// A page of a server with markup of its own opens with it: its title, or webfs's and mini_httpd's heading,
// all well inside the first few kilobytes. A page of any other server pays one search for its title and
// two short ones for those headings.
inline constexpr size_t k_opening = 4096;
// The head of the page h holds w.
inline bool head_holds(const page_head *h, lit w) { return holds(h->p, h->head_n, w); }
// The head's title begins with w.
inline bool title_starts(const page_head *h, lit w) { return h->title && starts(h->title, h->p + h->head_n, w); }

/***  Reading  ***/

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

/***  Shared by the readers  ***/

// add_href for a row whose size is already a number (or -1): the entry it adds, if any, takes size.
int add_href_sized(pctx *c, const char *raw, size_t rn, long long size, const char *date, size_t dn);

// index_path from a raw title (n bytes) that names the folder's path from the root after prefix (and before
// a closing "]" when bracketed): the decoded path, or NULL in *out for another title or a path that does not
// decode cleanly or start at "/". 0, or KPDLP_E_OOM.
int title_path(const char *title, size_t n, lit prefix, bool bracketed, char **out);

} // namespace kpdlp
