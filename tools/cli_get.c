/* cli_get.c: downloads. The library hands out the playable URL and its Authorization header (its own
 * download operation stays refused); libcurl fetches it into "FILE.part", renamed over FILE only when
 * the whole body arrived, so FILE is never left half written. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <yyjson.h>

#include "cli.h"
#include "kpaspnet.h"

typedef struct dl {
    const args *a;
    const char *label;
    CURL *h;
    int fd;
    long long offset;     /* bytes already in the .part file */
    long long total;      /* the size a 416 answer names in its Content-Range, -1 without one */
    int checked, refused; /* the status was looked at; not a 2xx (nothing written) */
    int write_failed;
    int progress;
    double shown, started;
} dl;

static int ok_status(long st) { return st == 200 || st == 206; }

static size_t dl_write(char *d, size_t sz, size_t nm, void *ud)
{
    dl *x = ud;
    size_t n = sz * nm;
    if (!x->checked) {
        long st = 0;
        curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &st);
        x->checked = 1;
        x->refused = !ok_status(st);
        if (x->refused)
            return 0;
        if (st == 200 && x->offset > 0) {
            /* the server sends the whole file again: start the .part over */
            if (x->fd != STDOUT_FILENO && ftruncate(x->fd, 0) != 0)
                return x->write_failed = 1, 0;
            x->offset = 0;
        }
    }
    for (size_t done = 0; done < n;) {
        ssize_t w = write(x->fd, d + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return x->write_failed = 1, 0;
        done += (size_t)w;
    }
    return n;
}

static int dl_progress(void *ud, curl_off_t total, curl_off_t now, curl_off_t ut, curl_off_t un)
{
    dl *x = ud;
    (void)ut, (void)un;
    double t = cli_now();
    if (!x->progress || t - x->shown < 0.2)
        return 0;
    x->shown = t;
    char have[32], all[32], rate[32];
    cli_human_size(x->offset + now, have, sizeof have);
    cli_human_size(t > x->started ? (long long)((double)now / (t - x->started)) : 0, rate, sizeof rate);
    if (total > 0) {
        int pct = (int)(100.0 * (double)(x->offset + now) / (double)(x->offset + total));
        char bar[31];
        int fill = pct * 30 / 100;
        memset(bar, '#', (size_t)fill);
        memset(bar + fill, '-', (size_t)(30 - fill));
        bar[30] = '\0';
        cli_human_size(x->offset + total, all, sizeof all);
        fprintf(stderr, "\r\033[K[%s] %3d%% %s of %s, %s/s  %s", bar, pct, have, all, rate, x->label);
    } else {
        fprintf(stderr, "\r\033[K%s, %s/s  %s", have, rate, x->label);
    }
    return 0;
}

static int http_exit(long st)
{
    return st == 401 || st == 403 || st == 407 ? 1
           : st == 404 || st == 410            ? 2
           : st == 429                         ? 3
           : st == 408 || st >= 500            ? 4
                                               : 5;
}

/* Renames the finished part over dest; without --force never over a file that appeared meanwhile. */
static int finish(const args *a, const char *part, const char *dest)
{
    int rc = a->force ? rename(part, dest) : renameat2(AT_FDCWD, part, AT_FDCWD, dest, RENAME_NOREPLACE);
    if (rc != 0 && !a->force && (errno == EINVAL || errno == ENOSYS)) {
        /* a file system without RENAME_NOREPLACE: link refuses an existing name as well */
        rc = link(part, dest);
        if (rc == 0)
            unlink(part);
    }
    if (rc != 0) {
        fprintf(stderr, "kpaspnet: cannot put the download in place as %s: %s\n", dest, strerror(errno));
        return errno == EEXIST ? EXIT_CANTCREAT : EXIT_IOERR;
    }
    return 0;
}

/* The temporary file of dest: "dest.part", or where that name would be too long for the file system,
 * a name made from a hash of dest's own, so a later --continue finds it again. malloc'd. */
static char *part_name(const char *dest)
{
    const char *base = strrchr(dest, '/');
    base = base ? base + 1 : dest;
    char *p = NULL;
    if (strlen(base) + 5 <= 255)
        return asprintf(&p, "%s.part", dest) < 0 ? NULL : p;
    unsigned long long h = 1469598103934665603ull; /* FNV-1a */
    for (const unsigned char *c = (const unsigned char *)base; *c; c++)
        h = (h ^ *c) * 1099511628211ull;
    return asprintf(&p, "%.*s.kpaspnet-%016llx.part", (int)(base - dest), dest, h) < 0 ? NULL : p;
}

/* The size a 416 answer names in its Content-Range, so a resume can tell a part that is complete. */
static size_t dl_header(char *d, size_t sz, size_t nm, void *ud)
{
    dl *x = ud;
    size_t n = sz * nm;
    static const char head[] = "content-range: bytes */";
    if (n > sizeof head - 1 && strncasecmp(d, head, sizeof head - 1) == 0)
        x->total = strtoll(d + sizeof head - 1, NULL, 10);
    return n;
}

/* One GET of url into x->fd, resuming at x->offset; the transfer's result, its status in *st. */
static CURLcode transfer(dl *x, const char *url, const char *auth, long *st, char *errbuf)
{
    struct curl_slist *hdrs = NULL;
    char *line = NULL;
    CURLcode rc = CURLE_OUT_OF_MEMORY;
    *st = 0;
    if (auth && asprintf(&line, "Authorization: %s", auth) > 0)
        hdrs = curl_slist_append(NULL, line);
    x->h = curl_easy_init();
    if (x->h && (!auth || hdrs)) {
        curl_easy_setopt(x->h, CURLOPT_URL, url);
        curl_easy_setopt(x->h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(x->h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        /* libcurl sends a custom Authorization header on to the same host only */
        curl_easy_setopt(x->h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(x->h, CURLOPT_MAXREDIRS, 5L);
        /* The caller's credentials go in the Authorization header the library wrote; a userinfo a
           server puts into its Location must not make libcurl answer a challenge with it. */
        curl_easy_setopt(x->h, CURLOPT_HTTPAUTH, (long)CURLAUTH_NONE);
        curl_easy_setopt(x->h, CURLOPT_HTTPHEADER, hdrs);
        curl_easy_setopt(x->h, CURLOPT_USERAGENT, "kpaspnet/" KPASPNET_TOOL_VERSION);
        curl_easy_setopt(x->h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(x->h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(x->h, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(x->h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(x->h, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(x->h, CURLOPT_HEADERFUNCTION, dl_header);
        curl_easy_setopt(x->h, CURLOPT_HEADERDATA, x);
        curl_easy_setopt(x->h, CURLOPT_WRITEFUNCTION, dl_write);
        curl_easy_setopt(x->h, CURLOPT_WRITEDATA, x);
        curl_easy_setopt(x->h, CURLOPT_XFERINFOFUNCTION, dl_progress);
        curl_easy_setopt(x->h, CURLOPT_XFERINFODATA, x);
        curl_easy_setopt(x->h, CURLOPT_NOPROGRESS, x->progress ? 0L : 1L);
        if (x->offset > 0)
            curl_easy_setopt(x->h, CURLOPT_RESUME_FROM_LARGE, (curl_off_t)x->offset);
        cli_apply_tls(x->h);
        rc = curl_easy_perform(x->h);
        curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, st);
    }
    if (x->progress)
        fputs("\r\033[K", stderr);
    if (line)
        explicit_bzero(line, strlen(line));
    free(line);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(x->h);
    x->h = NULL;
    return rc;
}

/* The .part file of dest opened for writing (appending with --continue); -1 after a message. */
static int open_part(const args *a, const char *part, long long *offset)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (a->resume ? O_APPEND : O_TRUNC);
    int fd = open(part, flags, 0644);
    struct stat sb;
    if (fd < 0)
        fprintf(stderr, "kpaspnet: cannot create %s: %s\n", part, strerror(errno));
    else if (a->resume && fstat(fd, &sb) == 0)
        *offset = (long long)sb.st_size;
    return fd;
}

/* What a finished transfer means: the exit status, after a message for a failure. */
static int outcome(const dl *x, CURLcode rc, long st, const char *errbuf, const char *part, int to_stdout)
{
    /* 416 on a resume whose part is as long as the file: it holds the whole file already */
    int complete = (rc == CURLE_OK && ok_status(st)) || (st == 416 && x->offset > 0 && x->total == x->offset);
    if (x->write_failed) {
        fprintf(stderr, "kpaspnet: cannot write %s: %s\n", to_stdout ? "standard output" : part, strerror(errno));
        return EXIT_IOERR;
    }
    if (complete)
        return 0;
    if (rc == CURLE_OK || x->refused) {
        fprintf(stderr, "kpaspnet: GET %s: HTTP %ld\n", x->label, st);
        int status = http_exit(st);
        if (status == 1)
            fputs(x->a->user ? "kpaspnet: the server refused these credentials\n"
                             : "kpaspnet: the server asks for credentials: give them with --user NAME\n",
                  stderr);
        return status;
    }
    fprintf(stderr, "kpaspnet: GET %s: %s%s\n", x->label, errbuf[0] ? errbuf : curl_easy_strerror(rc),
            to_stdout ? "" : "; --continue resumes it");
    return 4;
}

/* Fetches url (with the Authorization value auth, or none) into dest ("-": standard output). */
static int fetch(const args *a, const char *url, const char *auth, const char *dest, const char *label)
{
    int to_stdout = strcmp(dest, "-") == 0;
    struct stat sb;
    if (!to_stdout && !a->force && stat(dest, &sb) == 0) {
        fprintf(stderr, "kpaspnet: %s exists; --force replaces it\n", dest);
        return EXIT_CANTCREAT;
    }
    char *part = to_stdout ? NULL : part_name(dest);
    dl x = {a, label, NULL, STDOUT_FILENO, 0, -1, 0, 0, 0, !a->quiet && isatty(STDERR_FILENO), 0, cli_now()};
    if (!to_stdout && (!part || (x.fd = open_part(a, part, &x.offset)) < 0)) {
        free(part);
        return part ? EXIT_CANTCREAT : EXIT_INTERNAL;
    }
    char errbuf[CURL_ERROR_SIZE] = "";
    long st;
    CURLcode rc = transfer(&x, url, auth, &st, errbuf);
    int status = outcome(&x, rc, st, errbuf, part, to_stdout);
    if (!to_stdout && close(x.fd) != 0 && status == 0) {
        fprintf(stderr, "kpaspnet: cannot write %s: %s\n", part, strerror(errno));
        status = EXIT_IOERR;
    }
    if (!to_stdout && status == 0)
        status = finish(a, part, dest);
    else if (!to_stdout && x.refused && x.offset == 0)
        unlink(part); /* the empty part of a refused request */
    free(part);
    return status;
}

/* The playable URL of path and its Authorization value (both malloc'd), or an exit status. */
static int stream_url(const args *a, const char *settings, const char *path, char **url, char **auth)
{
    static const char *const keys[] = {"path"};
    char *ent = cli_json_object(keys, &path, 1), *text = NULL, *err = NULL;
    *url = *auth = NULL;
    if (!ent)
        return cli_usage_error("get", "PATH must be valid UTF-8 text", NULL);
    int rc = cli_run_op(kpaspnet_stream_url, settings, ent, 0, &text, &err);
    free(ent);
    if (rc != KPRCH_OK) {
        cli_report_failure(a, path, rc, err);
        free(err);
        return cli_exit_of(rc);
    }
    yyjson_doc *d = yyjson_read(text, strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(d);
    const char *u = yyjson_get_str(yyjson_obj_get(root, "url"));
    const char *h = yyjson_get_str(yyjson_obj_get(yyjson_obj_get(root, "headers"), "Authorization"));
    *url = u ? strdup(u) : NULL;
    *auth = h ? strdup(h) : NULL;
    yyjson_doc_free(d);
    cli_wipe_free(text);
    free(err);
    return *url ? 0 : EXIT_INTERNAL;
}

static int get_one(const args *a, const char *settings, const char *path, const char *dest)
{
    char *url, *auth;
    int rc = stream_url(a, settings, path, &url, &auth);
    if (rc == 0)
        rc = fetch(a, url, auth, dest, path);
    free(url);
    cli_wipe_free(auth);
    return rc;
}

/* The last segment of a path ("" for none). */
static const char *base_name(const char *path)
{
    size_t n = strlen(path);
    while (n && path[n - 1] == '/')
        n--;
    const char *s = path + n;
    while (s > path && s[-1] != '/')
        s--;
    return s;
}

/* Creates the folders of file path p (below dir, which is created too). 0, or -1 with errno. */
static int make_parents(char *p)
{
    for (char *s = strchr(p + 1, '/'); s; s = strchr(s + 1, '/')) {
        *s = '\0';
        int rc = mkdir(p, 0755);
        *s = '/';
        if (rc != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

/* A relative path made of server names: no empty, "." or ".." segment may lead out of DIR. */
static int safe_rel(const char *rel)
{
    for (const char *p = rel; *p;) {
        size_t n = strcspn(p, "/");
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return 0;
        p += n + (p[n] == '/');
    }
    return *rel != '\0';
}

static int get_tree(const args *a, const char *settings)
{
    const char *folder = a->pos[1];
    const char *dir = a->npos > 2 ? a->pos[2] : base_name(folder)[0] ? base_name(folder) : ".";
    entry_list all = {0};
    int status = cli_crawl(a, settings, folder, &all, 0);
    if (status && all.n == 0) {
        entry_list_free(&all);
        return status;
    }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "kpaspnet: cannot create %s: %s\n", dir, strerror(errno));
        entry_list_free(&all);
        return EXIT_CANTCREAT;
    }
    cli_note_rejected(all.rejected);
    size_t skipped = 0, fetched = 0, failed = 0;
    size_t flen = strlen(folder);
    while (flen && folder[flen - 1] == '/')
        flen--;
    for (size_t i = 0; i < all.n; i++) {
        const entry *e = &all.v[i];
        if (e->folder || !cli_filter_keep(a, e))
            continue;
        /* the item's path below the folder: "/Album/x.flac" below "Album" is "x.flac" */
        const char *rel = e->path + (e->path[0] == '/');
        const char *f = folder + (folder[0] == '/');
        size_t fl = flen - (folder[0] == '/' && flen);
        if (fl && strncmp(rel, f, fl) == 0 && rel[fl] == '/')
            rel += fl + 1;
        char *dest = NULL;
        if (!safe_rel(rel) || asprintf(&dest, "%s/%s", dir, rel) < 0) {
            fprintf(stderr, "kpaspnet: skipped an item whose path leaves the folder: ");
            cli_put_name(e->path, strlen(e->path), stderr);
            fputc('\n', stderr);
            failed++;
            continue;
        }
        struct stat sb;
        int rc;
        if (a->resume && !a->force && stat(dest, &sb) == 0) {
            skipped++;
            rc = 0;
        } else if (make_parents(dest) != 0) {
            fprintf(stderr, "kpaspnet: cannot create the folders of %s: %s\n", dest, strerror(errno));
            rc = EXIT_CANTCREAT;
        } else {
            rc = get_one(a, settings, e->path, dest);
            fetched += rc == 0;
        }
        if (rc) {
            failed++;
            status = status ? status : rc;
        }
        free(dest);
    }
    if (!a->quiet)
        fprintf(stderr, "kpaspnet: %zu %s downloaded into %s%s", fetched, fetched == 1 ? "file" : "files", dir,
                skipped ? "" : "\n");
    if (!a->quiet && skipped)
        fprintf(stderr, ", %zu already there\n", skipped);
    if (failed && !a->quiet)
        fprintf(stderr, "kpaspnet: %zu %s failed\n", failed, failed == 1 ? "file" : "files");
    entry_list_free(&all);
    return status;
}

int cli_get(const args *a, const char *settings)
{
    if (a->recursive)
        return get_tree(a, settings);
    const char *path = a->pos[1];
    const char *dest = a->output ? a->output : base_name(path);
    if (!*dest)
        return cli_usage_error("get", "PATH names no file: ", path);
    return get_one(a, settings, path, dest);
}
