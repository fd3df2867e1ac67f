// mini_httpd: a pre of lines, one per entry, "." and ".." included:
//   <a href="H">name, cut to 32 bytes and padded</a>    02Feb2020 02:02           4321
// Names come from the percent-encoded href H (the text is cut and unescaped). Times to the minute, in the
// server's zone, which the page does not name (read as UTC). Sizes are exact byte counts.
// A folder's link has no trailing "/" and shows the size of the directory file: a row is read as a folder
// when its size is a positive multiple of 4096 (a block, the size of a directory on ext4 and most Linux
// file systems) and its name has no extension (no "." past its first byte). A file of such a size without
// an extension reads as a folder, a folder named with a "." as a file of that size. Where the ".." row
// shows a directory larger than a block (a file system that gives folders 32 KiB at once), a row of that
// very size is a folder too, dots in its name or not. The "." row is left out of it: a large folder of
// ext4 shows a size of a few blocks there, which the files it holds may well have.
#include <string.h>

#include "dialects/shared.h"
#include "values/values.h"

namespace kpdlp {

namespace {

constexpr char k_open[] = "<a href=\"";
constexpr size_t k_open_n = sizeof k_open - 1;
constexpr long long k_block = 4096;

// The size the ".." row shows, when above one block (else 0): this file system's folder size.
struct dir_sizes {
    long long parent;
};

bool folder_rule(const kpdlp_entry &en, const dir_sizes &ds)
{
    if (en.size <= 0 || en.size % k_block != 0)
        return false;
    return strchr(en.name + 1, '.') == nullptr || en.size == ds.parent;
}

// The next word of [*p, e): spaces skipped; false when there is none.
bool next_word(const char **p, const char *e, const char **s, size_t *n)
{
    const char *q = *p;
    while (q < e && *q == ' ')
        q++;
    if (q == e)
        return false;
    *s = q;
    while (q < e && *q != ' ')
        q++;
    *n = (size_t)(q - *s);
    *p = q;
    return true;
}

int mini_line(pctx *c, const char *p, const char *e, dir_sizes *ds)
{
    if ((size_t)(e - p) < k_open_n || memcmp(p, k_open, k_open_n) != 0)
        return 0;
    const char *h = p + k_open_n;
    const char *q = (const char *)memchr(h, '"', (size_t)(e - h));
    // The tail after the last "</a>" holds date, time and size.
    const char *close = nullptr;
    for (const char *f = q; f && (f = (const char *)memmem(f, (size_t)(e - f), "</a>", 4)); f += 4)
        close = f;
    const char *d, *t, *z;
    size_t dn, tn, zn;
    const char *r = close ? close + 4 : e;
    if (!q || !close || !next_word(&r, e, &d, &dn) || !next_word(&r, e, &t, &tn) || !next_word(&r, e, &z, &zn)) {
        c->out->rejected++;
        return 0;
    }
    long long size = plain_count(z, zn);
    size_t hn = (size_t)(q - h);
    if (hn == 2 && h[0] == '.' && h[1] == '.' && size > k_block && size % k_block == 0)
        ds->parent = size;
    return add_href_sized(c, h, hn, size, d, (size_t)(t + tn - d));
}

// After the walk, as the ".." row need not come first.
void mark_folders(pctx *c, size_t from, const dir_sizes &ds)
{
    for (size_t i = from; i < c->out->count; i++) {
        kpdlp_entry &en = c->out->entries[i];
        if (!en.is_dir && folder_rule(en, ds)) {
            en.is_dir = 1;
            en.size = -1;
        }
    }
}

} // namespace

namespace {

int read_minihttpd(pctx *c, const char *html, size_t len, int *)
{
    const char *e = html + len;
    const char *p = (const char *)memmem(html, len, "<pre>", 5);
    if (!p)
        return 0;
    dir_sizes ds{};
    size_t from = c->out->count;
    int rc = each_line(p + 5, e, [c, &ds](const char *line, const char *le) {
        const char *s = line;
        while (s < le && *s == ' ')
            s++;
        if (le - s >= 6 && memcmp(s, "</pre>", 6) == 0)
            return k_lines_done;
        return mini_line(c, line, le, &ds);
    });
    if (rc == 0)
        mark_folders(c, from, ds);
    return rc;
}

} // namespace

namespace {

// mini_httpd's heading, well inside the page's first few kilobytes, and the address line it signs every
// listing with at its end.
constexpr size_t k_tail = 512;

bool minihttpd_owns(const page_head *h)
{
    size_t len = (size_t)(h->e - h->p);
    size_t on = len < k_opening ? len : k_opening, tn = len < k_tail ? len : k_tail;
    return holds(h->p, on, lit_of("<h4>Index of ")) && head_holds(h, lit_of("<h4>Index of ")) &&
           head_holds(h, lit_of("<pre>")) &&
           holds(h->e - tn, tn, lit_of("<a href=\"http://www.acme.com/software/mini_httpd/\">mini_httpd/"));
}

} // namespace

extern const dialect dialect_minihttpd = {
    KPDLP_MINIHTTPD, "minihttpd", minihttpd_owns, nullptr, {{read_minihttpd, KPDLP_V_PRE, nullptr, SETTLES_ALWAYS}},
    nullptr};

} // namespace kpdlp
