// Python's http.server: a list of links, one item per line, between "<hr>\n<ul>\n" and "</ul>":
//   <li><a href="H">T</a></li>
// H is the name percent-encoded ("/" after a folder's), T the name escaped for HTML (with "@" after a
// symbolic link's, which H leaves out): names come from H. Names only. The page is read by lines rather
// than tokens, since Python writes nothing else inside the list.
#include <string.h>

#include "lp_servers.h"
#include "lp_values.h"

namespace kpdlp {

namespace {

constexpr char k_item[] = "<li><a href=\"";
constexpr size_t k_item_n = sizeof k_item - 1;

} // namespace

int parse_python(pctx *c, const char *html, size_t len)
{
    const char *e = html + len;
    const char *p = (const char *)memmem(html, len, "<ul>\n", 5);
    if (!p)
        return 0;
    for (p += 5; p < e;) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(e - p));
        const char *le = nl ? nl : e;
        if (le - p >= 5 && memcmp(p, "</ul>", 5) == 0)
            return 0;
        // Python percent-encodes a quote in the href, so its first quote closes it. A line that is no
        // item (the rest of a name with a line break) holds no row.
        const char *h = p + k_item_n;
        const char *q = le - p > (ptrdiff_t)k_item_n && memcmp(p, k_item, k_item_n) == 0
                            ? (const char *)memchr(h, '"', (size_t)(le - h))
                            : nullptr;
        if (q) {
            int rc = add_href(c, h, (size_t)(q - h), nullptr, 0, nullptr, 0);
            if (rc)
                return rc;
        }
        p = le + 1;
    }
    return 0;
}

} // namespace kpdlp
