// page_entries DIR...: every saved page of each DIR (tests/fixtures/pages/<variant>, pages named by its
// urls.txt) parsed at the URL it was saved from, printed one line a page and one a row, tab-separated:
//   P <variant> <page> <return code> <dialect> <count>
//   E <variant> <page> <name> <is_dir> <size> <mtime_ms>
// with tab, newline, carriage return and backslash in a name written \t \n \r \\. bench/general_alone.sh
// runs it from a usual build and from one with -DKPASPNET_GENERAL_ONLY=ON and compares the two.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "listing_parse.h"

namespace {

// The file's bytes (malloc'd, *n of them), or NULL.
char *slurp(const char *path, size_t *n)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    fseek(f, 0, SEEK_END);
    long len = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *p = len >= 0 ? (char *)malloc((size_t)len + 1) : nullptr;
    if (p && fread(p, 1, (size_t)len, f) != (size_t)len) {
        free(p);
        p = nullptr;
    }
    fclose(f);
    if (p) {
        p[len] = '\0';
        *n = (size_t)len;
    }
    return p;
}

void put_name(const char *s)
{
    for (; *s; s++) {
        switch (*s) {
        case '\t': fputs("\\t", stdout); break;
        case '\n': fputs("\\n", stdout); break;
        case '\r': fputs("\\r", stdout); break;
        case '\\': fputs("\\\\", stdout); break;
        default: putchar(*s);
        }
    }
}

// The variant's name: the last part of its folder's path.
const char *base_name(const char *dir)
{
    const char *b = strrchr(dir, '/');
    return b && b[1] ? b + 1 : dir;
}

int one_page(const char *dir, const char *page, const char *url)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s.html", dir, page);
    size_t n = 0;
    char *html = slurp(path, &n);
    if (!html) {
        fprintf(stderr, "page_entries: cannot read %s\n", path);
        return 1;
    }
    const char *v = base_name(dir);
    kpdlp_listing l;
    int rc = kpdlp_parse(html, n, url, nullptr, &l);
    printf("P\t%s\t%s\t%d\t%d\t%zu\n", v, page, rc, rc == KPDLP_OK ? l.dialect : -1, rc == KPDLP_OK ? l.count : 0);
    for (size_t i = 0; rc == KPDLP_OK && i < l.count; i++) {
        const kpdlp_entry &e = l.entries[i];
        printf("E\t%s\t%s\t", v, page);
        put_name(e.name);
        printf("\t%d\t%lld\t%lld\n", e.is_dir, e.size, e.mtime_ms);
    }
    if (rc == KPDLP_OK)
        kpdlp_free(&l);
    free(html);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int bad = 0;
    for (int a = 1; a < argc; a++) {
        char path[4096];
        snprintf(path, sizeof path, "%s/urls.txt", argv[a]);
        FILE *f = fopen(path, "r");
        if (!f) {
            fprintf(stderr, "page_entries: cannot read %s\n", path);
            bad = 1;
            continue;
        }
        char page[512], url[2048];
        while (fscanf(f, "%511s %2047s", page, url) == 2)
            bad |= one_page(argv[a], page, url);
        fclose(f);
    }
    return bad;
}
