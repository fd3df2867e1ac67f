// Go's FileServer: a bare pre of links, one per line, and nothing else:
//   <pre>\n
//   <a href="H">T</a>\n         H: the name percent-encoded as a URL path, not escaped for HTML
//   </pre>\n                    T: the name escaped for HTML (& < > " '), "/" after a folder's
// Names come from T, the one form that tells every name apart. Names only: no sizes, no times.
#include <string.h>

#include "dialects/shared.h"

namespace kpdlp {

namespace {

constexpr char k_open[] = "<a href=\"";
constexpr size_t k_open_n = sizeof k_open - 1;

// One line (without its "\n"): 1 when it is a link line, with the link text in *t / *tn.
bool link_line(const char *p, const char *e, const char **t, size_t *tn)
{
    if ((size_t)(e - p) < k_open_n + 6 || memcmp(p, k_open, k_open_n) != 0 || memcmp(e - 4, "</a>", 4) != 0)
        return false;
    // Go percent-encodes a quote in the href, so its first quote closes it.
    const char *q = (const char *)memchr(p + k_open_n, '"', (size_t)(e - 4 - p - k_open_n));
    if (!q || q[1] != '>')
        return false;
    *t = q + 2;
    *tn = (size_t)(e - 4 - *t);
    return true;
}

} // namespace

namespace {

int read_go(pctx *c, const char *html, size_t len, int *)
{
    const char *e = html + len;
    const char *p = (const char *)memmem(html, len, "<pre>\n", 6);
    if (!p)
        return 0;
    return each_line(p + 6, e, [c](const char *s, const char *le) {
        if (le - s == 6 && memcmp(s, "</pre>", 6) == 0)
            return k_lines_done;
        const char *t;
        size_t tn;
        if (link_line(s, le, &t, &tn))
            return add_text_entry(c, t, tn, NAME_HTML, 0, -1, nullptr, 0);
        c->out->rejected++; // a name with a line break splits its line; no such name passes anyway
        return 0;
    });
}

} // namespace

namespace {

// Go 1.19 writes the bare pre; later releases put a doctype and a viewport line before it.
constexpr lit k_go_head = lit_of("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n");
constexpr lit k_go_pre = lit_of("<pre>\n");

bool go_owns(const page_head *h)
{
    const char *p = h->p, *e = h->e;
    if (starts(p, e, k_go_head))
        p += k_go_head.n;
    if (!starts(p, e, k_go_pre))
        return false;
    p += k_go_pre.n;
    return (starts(p, e, lit_of("<a href=\"")) || starts(p, e, lit_of("</pre>\n"))) && ends(p, e, lit_of("</pre>\n"));
}

} // namespace

extern const dialect dialect_go = {KPDLP_GO, "go", go_owns, nullptr, {{read_go, KPDLP_V_PRE, nullptr, SETTLES_ALWAYS}},
                                   nullptr};

} // namespace kpdlp
