// Python's http.server: a list of links, one item per line, between "<hr>\n<ul>\n" and "</ul>":
//   <li><a href="H">T</a></li>
// H is the name percent-encoded ("/" after a folder's), T the name escaped for HTML (with "@" after a
// symbolic link's, which H leaves out): names come from H. Names only. The page is read by lines rather
// than tokens, since Python writes nothing else inside the list.
#include <string.h>

#include "dialects/shared.h"
#include "values/values.h"

namespace kpdlp {

namespace {

constexpr char k_item[] = "<li><a href=\"";
constexpr size_t k_item_n = sizeof k_item - 1;

} // namespace

namespace {

int read_python(pctx *c, const char *html, size_t len, int *)
{
    const char *e = html + len;
    const char *p = (const char *)memmem(html, len, "<ul>\n", 5);
    if (!p)
        return 0;
    // Lines that run out before "</ul>" are a page cut off inside its list.
    c->ended_inside = 1;
    return each_line(p + 5, e, [c](const char *s, const char *le) {
        if (le - s >= 5 && memcmp(s, "</ul>", 5) == 0) {
            c->ended_inside = 0;
            return k_lines_done;
        }
        // Python percent-encodes a quote in the href, so its first quote closes it. A line that is no
        // item (the rest of a name with a line break) holds no row.
        const char *h = s + k_item_n;
        const char *q = le - s > (ptrdiff_t)k_item_n && memcmp(s, k_item, k_item_n) == 0
                            ? (const char *)memchr(h, '"', (size_t)(le - h))
                            : nullptr;
        return q ? add_href(c, h, (size_t)(q - h), nullptr, 0, nullptr, 0) : 0;
    });
}

} // namespace

namespace {

bool python_owns(const page_head *h)
{
    return title_starts(h, lit_of("Directory listing for ")) && head_holds(h, lit_of("<h1>Directory listing for ")) &&
           head_holds(h, lit_of("<hr>\n<ul>\n"));
}

int python_path(const char *title, size_t n, char **out)
{
    return title_path(title, n, lit_of("Directory listing for "), false, out);
}

} // namespace

extern const dialect dialect_python = {
    KPDLP_PYTHON, "python", python_owns, nullptr, {{read_python, KPDLP_V_LIST, nullptr, SETTLES_ALWAYS}}, python_path};

} // namespace kpdlp
