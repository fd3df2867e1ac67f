// Internals of the listing parser that read rows out of a page: the marks of the known generators (the
// marking pass itself is decide/marks.cpp; reading ahead marks its stretches too), and one parser per
// common layout (Apache table, preformatted, bullet list, tables whose cells are classed). Every parser
// adds what it finds to the listing of its pctx and frees its own buffers on every road.
#pragma once

#include <stddef.h>

#include "core/entries.h"

namespace kpdlp {

// tag_is for a lower-case literal name: its length is known at compile time, so most tags fail on the
// length alone and no strlen runs per token.
template <size_t N> inline bool tag_eq(const tok *t, const char (&name)[N])
{
    if (t->n != N - 1)
        return false;
    for (size_t i = 0; i + 1 < N; i++)
        if (lc((unsigned char)t->s[i]) != (unsigned char)name[i])
            return false;
    return true;
}

// True for the token that ends a table row: the page's end, the next <tr>, </tr> or </table>, and with
// tbody also </tbody>.
inline bool ends_row(const tok *t, bool tbody)
{
    if (t->type == T_EOF)
        return true;
    if (t->type == T_OPEN)
        return tag_eq(t, "tr");
    return t->type == T_CLOSE && (tag_eq(t, "tr") || tag_eq(t, "table") || (tbody && tag_eq(t, "tbody")));
}

// Follows the element a listing stands in (name: "pre", "table", "ul") for the check that the page did
// not end before it closed: *open starts at 1 (a page cut before its listing began is cut too), becomes
// 1 when the element opens and 0 when it closes or the document does (</body>, </html>). A flag rather
// than a depth: a stray opening in a header must not make a complete page look cut.
template <size_t N> inline void follow_listing(int *open, const tok *t, const char (&name)[N])
{
    if (t->type == T_OPEN) {
        if (tag_eq(t, name))
            *open = 1;
    } else if (t->type == T_CLOSE && (tag_eq(t, name) || tag_eq(t, "body") || tag_eq(t, "html")))
        *open = 0;
}

/***  Marks of the known generators  ***/

// What one pass over the page found; every flag is 0 or 1.
struct marks {
    char *title;          // raw text of the first title element (at most 65536 bytes), or NULL; owned
    size_t title_n;       // its length
    int tr_filedir;       // a tr whose class holds "file" or "directory"
    int table_index;      // a table with id "index"
    int section_main;     // a section with id "main"
    int sort_link;        // an a whose raw href begins with "?C=" (at least 3 bytes, case as written)
    int apache_alt;       // an img whose alt is "[DIR]", "[PARENTDIR]", "[ICO]", "Icon " or "[   ]"
    int parent_li;        // an a with href inside an li whose trimmed link text is "Parent Directory"
    int parent_up;        // such an a whose href does not start at the root ("../"), as Apache's does
    int apache_address;   // a text run inside address that begins with "Apache"
    int index_h1;         // an h1 whose trimmed text begins with "Index of "
    int pre;              // a pre tag
    int table_anchor_row; // an a with href inside a td
    int li_anchor;        // an a with href inside an li
    int tr;               // a tr tag: without one the Apache table parser has no row to read
    int th_last_modified; // a text run inside th that is "Last modified" when trimmed (Apache's column)
    int caddy_footer;     // an a whose raw href begins with "https://caddyserver.com"
    int sort_dirfirst;    // an a whose raw href begins with "?sort=namedirfirst" (Caddy's template family)
    int dirlisting_table; // a table whose summary is "Directory Listing" (lighttpd)
    int table_list;       // a table with id "list" (nginx fancyindex)
    int td_link;          // a td classed "link", among the first 64 td with attributes
    int td_display_name;  // a td classed "display-name" (node http-server), among the same
    int lost;             // memory ran out collecting a text: the flags or the title cannot be trusted
    int server;           // the dialect that owns the page by its own markup (owner_of), or 0
};

// Fills m (zeroed first) in one pass of the tokenizer. A failed append while collecting a text sets
// m->lost: a lost "Index of " or "Parent Directory" would change the dialect, and a lost or cut title
// would name another folder (the title is then dropped). The caller frees m->title.
void scan_marks(const char *html, size_t len, marks *m);

// A marking pass in progress, for a caller that lets it ride along a layout parser's lexer: marks_begin,
// then mark_hook as the lexer's hook (arg is the mark_run) or marks_rest, then marks_end, which leaves
// m as scan_marks would over the tokens seen.
struct mark_run {
    marks *m;
    const char *at; // where the next token to mark starts
    int in_h1, in_li, in_td, in_th, in_addr, in_title, title_done, title_lost;
    int in_a;      // in an a inside an li: 1 when its href starts at the root, 2 when not
    int td_marked; // td tags with attributes looked at for their class
    sbuf h1, link, title;
};

void marks_begin(mark_run *k, marks *m, const char *html);
void mark_hook(void *arg, const lexer *L, const tok *t);
// Marks the tokens from k->at to end.
void marks_rest(mark_run *k, const char *end);
// Frees the run's buffers and hands the title to m.
void marks_end(mark_run *k);

/***  Layout parsers  ***/

// Rows of an Apache table; columns from the header's sort links or texts, else by position. *found
// becomes 1 on a header naming the name column or a data row with a link (the caller zeroes it first).
// 0, or KPDLP_E_OOM / KPDLP_E_TOOMANY.
int parse_apache_table(pctx *c, const char *html, size_t len, int *found);

// Links inside pre, one per line, with the date and size as words after the link: columns "MS" for
// nginx, else taken from the page's sort links. *found is 0 at the start and 1 when the page has a pre.
// 0, or KPDLP_E_OOM / KPDLP_E_TOOMANY.
int parse_pre(pctx *c, const char *html, size_t len, int nginx, int *found);

#ifdef KPDLP_TESTING
// Switches of the test build of this layer only (tests and fuzzers compare the two roads): 0 makes the
// preformatted reader read every page alone, without helpers reading ahead of it; 1 by default.
extern int g_read_ahead;
// Stretches read ahead whose rows went in, and those the pass read again, since the process started.
struct ahead_counts {
    size_t landed, refused;
};
extern ahead_counts g_ahead_counts;
#endif

// Offers one preformatted line: href (hn bytes, raw) and the text after its link (tn bytes), split into
// columns by cols ("M" two words of date, "S" one word of size, anything else ends the line). Result as
// add_href.
int pre_row(pctx *c, const char *href, size_t hn, const char *tail, size_t tn, const char *cols);

// The first link of every list item, names only. 0, or KPDLP_E_OOM / KPDLP_E_TOOMANY.
int parse_apache_list(pctx *c, const char *html, size_t len);

// Where the three values of a row of a table whose cells say what they hold are.
struct cell_spec {
    class_word cls[3]; // td classes of the name cell (whose first link names the entry), the size text
                       // and the date text, in that order; s NULL: none (no name class: any td)
    bool size_attr;    // the size is the data-order attribute of a td
    bool time_attr;    // the date is the datetime attribute of a time element
};

// Rows of a table whose cells are known by their class or attributes (layouts/cells.cpp): every tr with a
// link in its name cell is an entry (*found becomes 1 on the first), sizes and dates from the cells spec
// names. 0, or KPDLP_E_OOM / KPDLP_E_TOOMANY.
int read_cells(pctx *c, const cell_spec *spec, const char *html, size_t len, int *found);

} // namespace kpdlp
