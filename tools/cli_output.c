/* cli_output.c: what the tool prints: the library's JSON, or its own formats (JSON, NDJSON, CSV, table),
 * the tree view and the totals, with filters and sorting. */
#define _GNU_SOURCE
#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <yyjson.h>

#include "cli.h"

/***  Filters and order  ***/

/* The folder the command lists, without its slashes: what a GLOB with a "/" is matched below. */
static const char *listed_folder(const args *a, size_t *len)
{
    const char *f = a->npos > 1 && a->cmd && strcmp(a->cmd, "parse") != 0 ? a->pos[1] : "";
    f += strspn(f, "/");
    *len = strlen(f);
    while (*len && f[*len - 1] == '/')
        (*len)--;
    return f;
}

/* What a glob is matched against: a name without "/" against the entry's name; one with "/" against
 * its path below the listed folder, "*" and "?" then not crossing a "/"; one that begins with "/"
 * against its whole path below the source URL. */
static int glob_matches(const args *a, const char *glob, const entry *e)
{
    int flags = a->ignore_case ? FNM_CASEFOLD : 0;
    if (!strchr(glob, '/'))
        return fnmatch(glob, e->name, flags) == 0;
    const char *p = e->path;
    if (glob[0] != '/') {
        size_t fl;
        const char *f = listed_folder(a, &fl);
        p += strspn(p, "/");
        if (fl && strncmp(p, f, fl) == 0 && p[fl] == '/')
            p += fl + 1;
    }
    return fnmatch(glob, p, flags | FNM_PATHNAME) == 0;
}

static int matches_any(const args *a, const entry *e, const char *const *globs, int n)
{
    for (int k = 0; k < n; k++)
        if (glob_matches(a, globs[k], e))
            return 1;
    return 0;
}

/* --exclude drops any entry; --include keeps only the files that match (folders stay, to be crawled). */
int cli_filter_keep(const args *a, const entry *e)
{
    if (matches_any(a, e, a->exclude, a->nexclude))
        return 0;
    return e->folder || !a->ninclude || matches_any(a, e, a->include, a->ninclude);
}

/* cli_sort() sets this just before qsort, and cmp_entries() reads it on each call, so only one
   sort may run at a time. */
static const args *g_sort_args; /* qsort takes no context */

/* Compares instead of subtracting: a difference of 4294967296 narrowed to int would become 0 and
   make two different sizes look equal. */
static int cmp_ll(long long x, long long y) { return x < y ? -1 : x > y; }

static int cmp_entries(const void *pa, const void *pb)
{
    const entry *x = pa, *y = pb;
    const args *a = g_sort_args;
    /* Decided before --reverse is looked at, so folders stay on top in either direction. A folder
       against a file gives 0 - 1 = -1, which relies on folder being exactly 0 or 1. */
    if (a->dirs_first && x->folder != y->folder)
        return y->folder - x->folder;
    int c = 0;
    /* Sorting by name leaves c at 0 and is settled by the path comparison below. A negative
       (unknown) size sorts before an empty file. */
    if (a->sort == SORT_SIZE)
        c = cmp_ll(x->size, y->size);
    else if (a->sort == SORT_TIME)
        c = cmp_ll(x->mtime_ms, y->mtime_ms);
    /* Negated before ties are broken, so two files of 10 bytes, "/a" and "/b", keep that order
       even with --reverse. */
    if (a->reverse)
        c = -c;
    /* Ties fall back to ascending path order, which makes the result repeatable although qsort is
       not stable. When the name is the sort key itself, --reverse swaps the two arguments instead. */
    if (c == 0)
        c = a->reverse && a->sort == SORT_NAME ? cli_path_cmp(y->path, x->path) : cli_path_cmp(x->path, y->path);
    return c;
}

void cli_sort(const args *a, entry *v, size_t n)
{
    if (a->sort == SORT_NONE && !a->dirs_first && !a->reverse)
        return;
    g_sort_args = a;
    if (a->sort == SORT_NONE && !a->dirs_first) {
        /* Stopping at n / 2 leaves the middle of an odd list where it is: with 5 entries, 0 swaps
           with 4 and 1 with 3. Going on to n would swap each pair back. */
        for (size_t i = 0; i < n / 2; i++) { /* --reverse alone: the server's order backwards */
            entry t = v[i];
            v[i] = v[n - 1 - i];
            v[n - 1 - i] = t;
        }
        return;
    }
    if (a->sort == SORT_NONE) {
        /* --dirs-first alone keeps the server's order within each group: a stable split */
        entry *tmp = malloc(n * sizeof *tmp);
        /* Without memory for the copy the list keeps its present order; sorting reports no failure
           to its caller. */
        if (!tmp)
            return;
        size_t k = 0;
        /* Pass 1 collects the folders, pass 0 the files. An entry whose folder is neither 0 nor 1
           would be picked by no pass, and the memcpy would then copy unset slots over the list. */
        for (int pass = 1; pass >= 0; pass--)
            for (size_t i = 0; i < n; i++)
                if (v[i].folder == pass)
                    tmp[k++] = v[i];
        memcpy(v, tmp, n * sizeof *tmp);
        free(tmp);
        return;
    }
    qsort(v, n, sizeof *v, cmp_entries);
}

/***  Values  ***/

void cli_human_size(long long n, char *b, size_t bn)
{
    /* The table starts at KiB because the first division by 1024 happens before the loop that
       advances u. */
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    /* A negative size means unknown throughout this code and is shown as a dash, not as a number. */
    if (n < 0) {
        snprintf(b, bn, "-");
        return;
    }
    if (n < 1024) {
        snprintf(b, bn, "%lld B", n);
        return;
    }
    double v = (double)n / 1024.0;
    int u = 0;
    /* The limit is 1023.95, not 1024, because "%.1f" rounds: 1048575 bytes are 1023.999 KiB and
       would print as "1024.0 KiB", but one more division gives "1.0 MiB". The bound on u keeps it
       inside units. */
    while (v >= 1023.95 && u < 5) {
        v /= 1024.0;
        u++;
    }
    snprintf(b, bn, "%.1f %s", v, units[u]);
}

/* A time in the chosen style; "" when unknown. Machine formats default to ISO 8601 in UTC, tables to
 * "YYYY-MM-DD HH:MM" in local time (UTC with --utc). */
static void format_time(const args *a, int machine, long long ms, char *b, size_t bn)
{
    enum time_style st = a->time_style != TS_DEFAULT ? a->time_style : machine ? TS_ISO : TS_LOCAL;
    /* The UTC default of machine formats holds only while no style was chosen; an explicit style
       without --utc prints local time there as well. */
    int utc = a->utc || (machine && a->time_style == TS_DEFAULT);
    struct tm tm;
    /* Rounds down for times before 1970, where plain division would round towards zero: -1500 ms
       gives -(2499 / 1000) = -2 s, to which the 500 ms computed below are added. */
    long long s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    time_t t = (time_t)s;
    b[0] = '\0';
    /* -1 marks an unknown time. b is emptied beforehand, so this case and a failed conversion both
       leave "" for the callers to test. */
    if (ms == -1 || !(utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)))
        return;
    const char *f = st == TS_LOCAL ? "%Y-%m-%d %H:%M" : st == TS_FULL ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%dT%H:%M:%S";
    size_t n = strftime(b, bn, f, &tm);
    /* Adding 1000 before the second remainder keeps the milliseconds in 0 to 999: for -1500 it is
       (-500 + 1000) % 1000 = 500. In local time the text ends in a space, and the next step
       appends the zone after it. */
    if (st == TS_FULL && n)
        snprintf(b + n, bn - n, ".%03lld %s", ((ms % 1000) + 1000) % 1000, utc ? "+0000" : "");
    /* Appends at strlen(b), not at n, because the milliseconds have been added since n was taken. */
    if (st == TS_FULL && !utc && n)
        strftime(b + strlen(b), bn - strlen(b), "%z", &tm);
    if (st == TS_ISO && n && utc)
        snprintf(b + n, bn - n, "Z");
    else if (st == TS_ISO && n) {
        /* strftime writes the zone as "+0530"; the ISO form needs a colon, so the first three
           characters and the last two are printed apart as "+05:30". Any other length is left out. */
        char z[8];
        if (strftime(z, sizeof z, "%z", &tm) == 5)
            snprintf(b + n, bn - n, "%.3s:%.2s", z, z + 3);
    }
}

/* Writes a name for a terminal: control bytes (C0, DEL and the UTF-8 form of C1) become '?', so a
 * server cannot send escape sequences to the reader's terminal through a file name. */
void cli_put_name(const char *s, size_t n, FILE *f)
{
    for (size_t i = 0; i < n; i++) {
        /* The cast matters where char is signed: bytes from 0x80 up would be negative, pass the c
           < 0x20 test and turn every non-ASCII letter into '?'. */
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == 0x7f) {
            fputc('?', f);
        } else if (c == 0xc2 && i + 1 < n && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9f) {
            fputc('?', f);
            /* Skips the second byte of the C1 pair, so the pair gives one '?' and no stray
               continuation byte. */
            i++;
        } else {
            fputc(c, f);
        }
    }
}

/* A name in a table: quoted when spaces at its ends would otherwise be invisible. */
static void put_table_name(const char *s, FILE *f)
{
    size_t n = strlen(s);
    /* A leading quote is quoted too, so a name that starts with one cannot be taken for a name
       quoted here. Testing n first keeps s[n - 1] inside the string. */
    int quote = n && (s[0] == ' ' || s[n - 1] == ' ' || s[0] == '\'');
    if (quote)
        fputc('\'', f);
    cli_put_name(s, n, f);
    if (quote)
        fputc('\'', f);
}

void cli_note_rejected(size_t rejected, size_t queried)
{
    if (rejected && queried)
        fprintf(stderr, "kpaspnet: %zu %s could not be listed: %zu %s a script opens by query (?dir=)%s\n", rejected,
                rejected == 1 ? "entry" : "entries", queried, queried == 1 ? "folder" : "folders",
                rejected > queried ? ", the others names with control characters" : "");
    else if (rejected)
        fprintf(stderr, "kpaspnet: %zu %s could not be listed: names with control characters\n", rejected,
                rejected == 1 ? "entry" : "entries");
}

/***  Machine formats  ***/

static const int default_fields[] = {F_NAME, F_PATH, F_TYPE, F_SIZE, F_MTIME, F_URL};
/* Indexed by the F_ constants, so the order must follow their values. The same words serve as JSON
   keys and as the CSV header. */
static const char *const field_names[F_COUNT] = {"name", "path", "type", "size", "mtime", "url", "depth"};

/* The array returned is borrowed, either from a or from static storage, and must not be freed. */
static const int *fields_of(const args *a, int *n)
{
    if (a->nfields) {
        *n = a->nfields;
        return a->fields;
    }
    *n = (int)(sizeof default_fields / sizeof default_fields[0]);
    return default_fields;
}

/***  Buffered output  ***/

/* Output gathered in a block (the caller's, on its stack) and handed to stdio in one fwrite as the block
 * fills: a listing of 100 000 items costs a few hundred stdio calls, not millions. stdio keeps the error
 * of a failed write (ferror, read by cli_stdout_failed at the end); `failed` lets a long listing stop at
 * the first. */
typedef struct out {
    char *b;
    size_t cap, n;
    int failed;
} out;

static void out_flush(out *o)
{
    if (o->n && fwrite(o->b, 1, o->n, stdout) != o->n)
        o->failed = 1;
    o->n = 0;
}

static void out_put(out *o, const char *s, size_t n)
{
    if (n > o->cap - o->n) {
        out_flush(o);
        if (n > o->cap) {
            if (fwrite(s, 1, n, stdout) != n)
                o->failed = 1;
            return;
        }
    }
    memcpy(o->b + o->n, s, n);
    o->n += n;
}

static void out_s(out *o, const char *s) { out_put(o, s, strlen(s)); }

static void out_c(out *o, char c)
{
    if (o->n == o->cap)
        out_flush(o);
    o->b[o->n++] = c;
}

static void out_ll(out *o, long long v)
{
    char b[24];
    int n = snprintf(b, sizeof b, "%lld", v);
    out_put(o, b, (size_t)n);
}

/* A JSON string escaped as yyjson's writer escapes it (the tool's JSON was once written by it, and stays
 * byte for byte the same): quote, backslash and the C0 controls; every other byte goes as it is. */
static void out_json_str(out *o, const char *s)
{
    static const char hex[] = "0123456789ABCDEF";
    const char *run = s;
    out_c(o, '"');
    for (;; s++) {
        unsigned char c = (unsigned char)*s;
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out_put(o, run, (size_t)(s - run));
        if (!c)
            break;
        run = s + 1;
        const char *esc = c == '"'    ? "\\\""
                          : c == '\\' ? "\\\\"
                          : c == '\b' ? "\\b"
                          : c == '\t' ? "\\t"
                          : c == '\n' ? "\\n"
                          : c == '\f' ? "\\f"
                          : c == '\r' ? "\\r"
                                      : NULL;
        if (esc) {
            out_put(o, esc, 2);
        } else {
            char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out_put(o, u, sizeof u);
        }
    }
    out_c(o, '"');
}

/* One item as a JSON object; pretty: indented as the two-space pretty writer does inside the list. */
static void out_item_json(out *o, const args *a, const entry *e, int pretty)
{
    int nf;
    const int *fs = fields_of(a, &nf);
    char tb[64];
    out_s(o, pretty ? "    {\n" : "{");
    for (int k = 0; k < nf; k++) {
        if (pretty)
            out_s(o, "      ");
        out_c(o, '"');
        out_s(o, field_names[fs[k]]);
        out_s(o, pretty ? "\": " : "\":");
        switch (fs[k]) {
        case F_NAME: out_json_str(o, e->name); break;
        case F_PATH: out_json_str(o, e->path); break;
        case F_URL: out_json_str(o, e->url); break;
        case F_TYPE: out_s(o, e->folder ? "\"dir\"" : "\"file\""); break;
        case F_DEPTH: out_ll(o, e->depth); break;
        case F_SIZE: e->size >= 0 ? out_ll(o, e->size) : out_s(o, "null"); break;
        case F_MTIME:
            format_time(a, 1, e->mtime_ms, tb, sizeof tb);
            tb[0] ? out_json_str(o, tb) : out_s(o, "null");
            break;
        }
        if (k + 1 < nf)
            out_c(o, ',');
        if (pretty)
            out_c(o, '\n');
    }
    out_s(o, pretty ? "    }" : "}");
}

void cli_print_entry_stream(const args *a, const entry *e)
{
    char b[4096]; /* a crawl's threads call in: a line longer than this goes to stdio in pieces */
    out o = {b, sizeof b, 0, 0};
    out_item_json(&o, a, e, 0);
    out_c(&o, '\n');
    out_flush(&o);
}

/* {"items":[...],"rejected":N}, or its two-space indented form with --pretty. */
static void print_json_doc(const args *a, const entry_list *l, out *o)
{
    int pretty = a->pretty;
    out_s(o, !pretty ? "{\"items\":[" : l->n ? "{\n  \"items\": [\n" : "{\n  \"items\": [],\n");
    for (size_t i = 0; i < l->n && !o->failed; i++) {
        if (i)
            out_s(o, pretty ? ",\n" : ",");
        out_item_json(o, a, &l->v[i], pretty);
    }
    if (pretty && l->n)
        out_s(o, "\n  ],\n");
    out_s(o, !pretty ? "],\"rejected\":" : "  \"rejected\": ");
    char b[24];
    snprintf(b, sizeof b, "%zu", l->rejected);
    out_s(o, b);
    out_s(o, pretty ? "\n}\n" : "}\n");
}

/* A CSV field: quoted when it holds a comma, quote, CR or LF, quotes doubled. */
static void csv_field(out *o, const char *s)
{
    if (!strpbrk(s, ",\"\r\n")) {
        out_s(o, s);
        return;
    }
    out_c(o, '"');
    for (; *s; s++) {
        if (*s == '"')
            out_c(o, '"');
        out_c(o, *s);
    }
    out_c(o, '"');
}

static void print_csv(const args *a, const entry_list *l, out *o)
{
    int nf;
    const int *fs = fields_of(a, &nf);
    for (int k = 0; k < nf; k++) {
        if (k)
            out_c(o, ',');
        out_s(o, field_names[fs[k]]);
    }
    out_c(o, '\n');
    for (size_t i = 0; i < l->n && !o->failed; i++) {
        const entry *e = &l->v[i];
        char b[64];
        for (int k = 0; k < nf; k++) {
            if (k)
                out_c(o, ',');
            switch (fs[k]) {
            case F_NAME: csv_field(o, e->name); break;
            case F_PATH: csv_field(o, e->path); break;
            case F_URL: csv_field(o, e->url); break;
            case F_TYPE: out_s(o, e->folder ? "dir" : "file"); break;
            case F_DEPTH: out_ll(o, e->depth); break;
            case F_SIZE:
                if (e->size >= 0)
                    out_ll(o, e->size);
                break;
            case F_MTIME:
                format_time(a, 1, e->mtime_ms, b, sizeof b);
                out_s(o, b);
                break;
            }
        }
        out_c(o, '\n');
    }
}

/***  Table  ***/

/* "N folders, M files, X in files", saying how many sizes were unknown instead of counting them as 0. */
static void summary_line(const args *a, size_t folders, size_t files, long long total, size_t unknown)
{
    char tsz[32];
    if (a->bytes)
        snprintf(tsz, sizeof tsz, "%lld B", total);
    else
        cli_human_size(total, tsz, sizeof tsz);
    printf("%zu %s, %zu %s", folders, folders == 1 ? "folder" : "folders", files, files == 1 ? "file" : "files");
    /* If every size is unknown the total would be a misleading 0, so it is left out. An empty
       listing has unknown == files == 0 and needs the files test to reach the last branch. */
    if (files && unknown == files)
        printf(", sizes unknown\n");
    else if (unknown)
        printf(", %s in files (%zu %s unknown)\n", tsz, unknown, unknown == 1 ? "size" : "sizes");
    else
        printf(", %s in files\n", tsz);
}

static void print_table(const args *a, const entry_list *l)
{
    int named = a->nfields > 0;
    long long total = 0;
    size_t folders = 0, files = 0, unknown = 0;
    printf("%-4s %10s  %-16s  %s\n", "TYPE", "SIZE", "MODIFIED", named ? "PATH" : "NAME");
    for (size_t i = 0; i < l->n; i++) {
        const entry *e = &l->v[i];
        char sz[32], tm[64];
        /* Unknown sizes take the other branch even with --bytes, because cli_human_size() turns
           them into "-". */
        if (e->size >= 0 && a->bytes)
            snprintf(sz, sizeof sz, "%lld", e->size);
        else
            cli_human_size(e->size, sz, sizeof sz);
        format_time(a, 0, e->mtime_ms, tm, sizeof tm);
        printf("%-4s %10s  %-16s  ", e->folder ? "dir" : "file", sz, tm[0] ? tm : "-");
        /* One leading slash is dropped from a path: "/Album/x.flac" is shown as "Album/x.flac". */
        put_table_name(a->recursive || named ? e->path + (e->path[0] == '/') : e->name, stdout);
        fputs(e->folder ? "/\n" : "\n", stdout);
        if (e->folder) {
            folders++;
        } else {
            files++;
            if (e->size >= 0)
                total += e->size;
            else
                unknown++;
        }
    }
    summary_line(a, folders, files, total, unknown);
}

int cli_print_entries(const args *a, entry_list *l, const char *root_url)
{
    (void)root_url;
    cli_sort(a, l->v, l->n);
    switch (a->format) {
    case FMT_TABLE: print_table(a, l); return 0;
    default: break;
    }
    char b[1 << 16];
    out o = {b, sizeof b, 0, 0};
    if (a->format == FMT_NDJSON) {
        for (size_t i = 0; i < l->n && !o.failed; i++) {
            out_item_json(&o, a, &l->v[i], 0);
            out_c(&o, '\n');
        }
    } else if (a->format == FMT_CSV) {
        print_csv(a, l, &o);
    } else {
        print_json_doc(a, l, &o);
    }
    out_flush(&o);
    return 0;
}

/***  Tree and totals  ***/

/* Path order with '/' below every other byte, so a folder's descendants follow it directly. */
int cli_path_cmp(const char *x, const char *y)
{
    for (;; x++, y++) {
        unsigned char cx = (unsigned char)*x, cy = (unsigned char)*y;
        /* Stops at the first difference or at the common end. With '/' counted as 1 and the end as
           0, "/a" comes before "/a/b", and "/a/b" before "/a-b"; in plain byte order '-' is below
           '/', and "/a-b" would split the folder from its contents. */
        if (cx != cy || !cx) {
            cx = cx == '/' ? 1 : cx;
            cy = cy == '/' ? 1 : cy;
            return cx < cy ? -1 : cx > cy;
        }
    }
}

static int cmp_path(const void *pa, const void *pb)
{
    return cli_path_cmp(((const entry *)pa)->path, ((const entry *)pb)->path);
}

/* The items come sorted by path, so each folder's children follow it; a child is the last of its
 * siblings when no later entry shares its parent. */
int cli_print_tree(const args *a, entry_list *l, const char *root_label)
{
    (void)a;
    /* The tree needs this order whatever sort was asked for, since the search for siblings and the
       branch flags both depend on it. The caller's list is reordered. */
    qsort(l->v, l->n, sizeof *l->v, cmp_path);
    size_t folders = 0, files = 0;
    char last[64] = {0}; /* per depth: 1 when the branch at that depth has ended */
    fputs(root_label, stdout);
    putchar('\n');
    for (size_t i = 0; i < l->n; i++) {
        const entry *e = &l->v[i];
        /* Capped to the last slot of last[], so deeper entries are drawn at level 63. */
        int depth = e->depth < 63 ? e->depth : 63;
        /* Length of the parent's path with its slash: 7 for "/Album/x.flac", the length of
           "/Album/". Every path must hold a '/', or strrchr returns NULL. */
        size_t plen = (size_t)(strrchr(e->path, '/') - e->path) + 1;
        int is_last = 1;
        for (size_t j = i + 1; j < l->n; j++) {
            const entry *f = &l->v[j];
            /* Everything below one parent is contiguous, so the first path outside it ends the
               search. */
            if (strncmp(f->path, e->path, plen) != 0)
                break;
            /* Entries under the same parent but deeper are descendants and are passed over; only
               an equal depth is a sibling. */
            if (f->depth == e->depth) {
                is_last = 0;
                break;
            }
        }
        /* Each ancestor was printed before this entry and left its flag in last[], so a column is
           blank where that ancestor's branch has ended and a bar where more siblings follow. */
        for (int k = 0; k < depth; k++)
            fputs(last[k] ? "    " : "\xe2\x94\x82   ", stdout);
        fputs(is_last ? "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80 " : "\xe2\x94\x9c\xe2\x94\x80\xe2\x94\x80 ", stdout);
        last[depth] = (char)is_last;
        put_table_name(e->name, stdout);
        fputs(e->folder ? "/\n" : "\n", stdout);
        e->folder ? folders++ : files++;
    }
    printf("\n%zu %s, %zu %s\n", folders, folders == 1 ? "folder" : "folders", files, files == 1 ? "file" : "files");
    return 0;
}

int cli_print_du(const args *a, const entry_list *l)
{
    long long total = 0;
    size_t folders = 0, files = 0, unknown = 0;
    for (size_t i = 0; i < l->n; i++) {
        const entry *e = &l->v[i];
        /* The comma expression in the second test counts the file before looking at its size, so
           files of unknown size are in both files and unknown. */
        if (e->folder)
            folders++;
        else if (files++, e->size >= 0)
            total += e->size;
        else
            unknown++;
    }
    if (a->format == FMT_JSON || a->format == FMT_NDJSON) {
        /* Written by hand because it holds only numbers, which need no escaping. */
        printf("{\"files\":%zu,\"folders\":%zu,\"bytes\":%lld,\"unknown_sizes\":%zu,\"rejected\":%zu}\n", files,
               folders, total, unknown, l->rejected);
        return 0;
    }
    if (a->format == FMT_CSV) {
        printf("files,folders,bytes,unknown_sizes,rejected\n%zu,%zu,%lld,%zu,%zu\n", files, folders, total, unknown,
               l->rejected);
        return 0;
    }
    char h[32];
    cli_human_size(total, h, sizeof h);
    printf("files: %zu\nfolders: %zu\nbytes: %lld (%s)%s\n", files, folders, total, h,
           unknown ? " in the files of known size" : "");
    printf("unknown sizes: %zu\n", unknown);
    return 0;
}

int cli_print_library(const char *json, int pretty)
{
    /* The text goes out unchanged and unparsed here; only indenting needs it to be valid JSON. */
    if (!pretty) {
        puts(json);
        return 0;
    }
    yyjson_doc *d = yyjson_read(json, strlen(json), 0);
    char *s = d ? yyjson_write(d, YYJSON_WRITE_PRETTY_TWO_SPACES, NULL) : NULL;
    yyjson_doc_free(d);
    /* Covers both a text that does not parse and a failed write, since s is NULL either way. */
    if (!s) {
        fprintf(stderr, "kpaspnet: cannot indent the answer\n");
        return EXIT_INTERNAL;
    }
    puts(s);
    free(s);
    return 0;
}

/* Every write to standard output is checked here, once at the end: stdio keeps the error of any
 * earlier write (ferror) even when a flush in between emptied the buffer, so a listing streamed in
 * pieces to a full disk or a closed pipe is caught as surely as one printed at once. */
int cli_stdout_failed(void)
{
    errno = 0;
    int failed = fflush(stdout) != 0 || ferror(stdout);
    if (failed)
        fprintf(stderr, "kpaspnet: cannot write to standard output: %s\n", errno ? strerror(errno) : "write error");
    return failed;
}
