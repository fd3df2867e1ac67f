/* kpaspnet: command-line front end of the ASPNET listing source. A program over the public API: it
 * builds the settings JSON from its arguments, calls the operations (on several threads for a
 * recursive listing) and prints their answers. The units: cli_args.c (command line and help),
 * cli_call.c (settings, calls, messages), cli_transport.c (its libcurl transport), cli_crawl.c
 * (recursive listing), cli_output.c (formats), cli_get.c (downloads), and commands.c, the command table
 * gen_help.py writes from kpaspnet.help: main runs a command through its row. Exit statuses: cli.h. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <curl/curl.h>
#include <yyjson.h>

#include "cli.h"
#include "kpaspnet.h"

/* A page is refused above 16 MiB; one byte more is enough for the library to say so. */
#define PAGE_READ_MAX (16u * 1024u * 1024u + 1u)

static int op_validate(const char *settings, const char *unused, char *out, int cap)
{
    (void)unused;
    return kpaspnet_validate(settings, out, cap);
}

/* The whole file (or standard input for "-"), NUL-terminated, at most PAGE_READ_MAX bytes. */
static char *read_page(const char *path)
{
    int fd = strcmp(path, "-") == 0 ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    size_t cap = 65536, n = 0;
    char *buf = malloc(cap + 1);
    while (buf && n < PAGE_READ_MAX) {
        if (n == cap) {
            size_t nc = cap * 2 > PAGE_READ_MAX ? PAGE_READ_MAX : cap * 2;
            char *nb = realloc(buf, nc + 1);
            if (!nb) {
                free(buf);
                buf = NULL;
                errno = ENOMEM;
                break;
            }
            buf = nb;
            cap = nc;
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            int e = errno;
            free(buf);
            buf = NULL;
            errno = e;
            break;
        }
        if (r == 0)
            break;
        n += (size_t)r;
    }
    int e = errno;
    if (fd != STDIN_FILENO)
        close(fd);
    errno = e; /* the read's error, for the message */
    if (buf)
        buf[n] = '\0';
    return buf;
}

/* A list answer in the tool's own format: the items of the answer text, read in place (no copy of a
 * name is made: the entries point into text) and printed once all are read, so an answer that cannot
 * be read prints nothing. */
static int print_own(const args *a, char *text, const char *root, size_t rejected)
{
    entry_list l = {0};
    char *err = NULL;
    int rc = cli_answer_items(text, strlen(text), &l, &err);
    if (rc == 0) {
        size_t k = 0;
        for (size_t i = 0; i < l.n; i++)
            if (cli_filter_keep(a, &l.v[i]) && !(l.v[i].folder && a->ninclude))
                l.v[k++] = l.v[i];
        l.n = k;
        l.rejected = rejected;
        rc = cli_print_entries(a, &l, root);
    } else {
        fprintf(stderr, "kpaspnet: %s\n", err ? err : "the answer cannot be read");
    }
    free(l.v); /* the views only: their strings are the answer's */
    free(err);
    return rc;
}

/* The library's "rejected" count of the call just made (from the result channel, read right after it
 * on the only thread), noted on standard error. */
static size_t note_rejected_of(const args *a)
{
    const char *doc = kpaspnet_result_json();
    const char *r = doc ? strstr(doc, "\"rejected\":") : NULL;
    size_t n = r ? (size_t)strtoull(r + 11, NULL, 10) : 0;
    const char *q = doc ? strstr(doc, "\"queried\":") : NULL;
    if (!a->quiet)
        cli_note_rejected(n, q ? (size_t)strtoull(q + 10, NULL, 10) : 0);
    return n;
}

/* The settings' URL names a file when a HEAD request for it as given (the library asks for it with a
 * "/" added) succeeds. */
static int url_is_file(const char *settings)
{
    yyjson_doc *d = yyjson_read(settings, strlen(settings), 0);
    const char *url = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "URL"));
    size_t n = url ? strlen(url) : 0;
    long st = 0;
    CURL *h = n && url[n - 1] != '/' ? curl_easy_init() : NULL;
    if (h) {
        curl_easy_setopt(h, CURLOPT_URL, url);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
        cli_apply_tls(h);
        if (curl_easy_perform(h) == CURLE_OK)
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &st);
        curl_easy_cleanup(h);
    }
    yyjson_doc_free(d);
    return st >= 200 && st < 300;
}

/* A list that failed with "not found" may have named a file: ask for it as one. */
static void explain_not_found(const char *settings, const char *folder)
{
    char *text = NULL, *err = NULL;
    if (!folder || !*folder) {
        if (url_is_file(settings))
            fputs("kpaspnet: the URL names a file, not a folder: give its folder as URL and its name as PATH "
                  "(get, stat, stream-url)\n",
                  stderr);
        return;
    }
    if (cli_run_op(kpaspnet_stat, settings, folder, 0, &text, &err) == KPRCH_OK)
        fprintf(stderr, "kpaspnet: %s is a file, not a folder (get, stat and stream-url take it)\n", folder);
    free(text);
    free(err);
}

/* A command of one call: op(first, second), its answer printed (in the tool's own format when asked),
 * or its failure reported. */
static int run_call(const args *a, const char *settings, op_fn op, const char *first, const char *second)
{
    char *text, *err;
    int rc = cli_run_op(op, first, second, a->full, &text, &err);
    int is_list = op == kpaspnet_list || op == kpaspnet_parse;
    size_t rejected = rc == KPRCH_OK && is_list && !a->full ? note_rejected_of(a) : 0;
    int status;
    if (rc == KPRCH_OK) {
        /* a listing prints in the tool's one JSON shape (that of --format json and -R) unless --full asks
         * for the library's document; parse shows the library's answer, dialect and all */
        args own = *a;
        if (own.format == FMT_LIBRARY && op == kpaspnet_list && !a->full)
            own.format = FMT_JSON;
        if (!text) {
            fprintf(stderr, "kpaspnet: out of memory\n");
            status = EXIT_INTERNAL;
        } else {
            status = own.format != FMT_LIBRARY ? print_own(&own, text, a->pos[0], rejected)
                                               : cli_print_library(text, a->pretty);
        }
    } else {
        if (text)
            cli_print_library(text, a->pretty);
        cli_report_failure(a, a->cmd, rc, err);
        if (rc == KPRCH_E_NOTFOUND && op == kpaspnet_list)
            explain_not_found(settings, a->npos > 1 ? a->pos[1] : NULL);
        status = cli_exit_of(rc);
    }
    /* a stream URL answer may hold the Authorization value */
    if (op == kpaspnet_stream_url)
        cli_wipe_free(text);
    else
        free(text);
    free(err);
    return status;
}

/* list -R, tree and du: the crawl of every folder below FOLDER, then print's output of its entries (none
 * when they were streamed as the folders arrived). */
static int run_crawl(const args *a, const char *settings, int stream, int (*print)(const args *a, entry_list *all))
{
    entry_list all = {0};
    int status = cli_crawl(a, settings, a->npos > 1 ? a->pos[1] : "", &all, stream);
    if (!a->quiet)
        cli_note_rejected(all.rejected, all.queried);
    if (status && all.n == 0 && !stream) {
        entry_list_free(&all);
        return status;
    }
    int out = stream ? 0 : print(a, &all);
    entry_list_free(&all);
    return status ? status : out;
}

static int print_crawled_list(const args *a, entry_list *all)
{
    args own = *a;
    /* --include keeps files: the folders were only the way to them */
    size_t k = 0;
    for (size_t i = 0; i < all->n; i++)
        if (a->ninclude && all->v[i].folder)
            free(all->v[i].name), free(all->v[i].path), free(all->v[i].url);
        else
            all->v[k++] = all->v[i];
    all->n = k;
    if (own.sort == SORT_NONE && !own.dirs_first && !own.reverse)
        own.sort = SORT_NAME; /* the threads' order is no order: folders come by path */
    return cli_print_entries(&own, all, a->pos[0]);
}

static int print_tree(const args *a, entry_list *all)
{
    return cli_print_tree(a, all, a->npos > 1 ? a->pos[1] : a->pos[0]);
}

static int print_du(const args *a, entry_list *all)
{
    entry_list files = {0};
    for (size_t i = 0; i < all->n; i++)
        if (all->v[i].folder || cli_filter_keep(a, &all->v[i]))
            entry_push(&files, &all->v[i]);
    files.rejected = all->rejected;
    int out = cli_print_du(a, &files);
    free(files.v);
    return out;
}

/***  The commands (the table of them is written from kpaspnet.help)  ***/

int cli_run_list(const args *a, const char *settings)
{
    /* --head-sizes completes the entries of the crawl (of one folder without -R) */
    if (!a->recursive && !a->head_sizes)
        return run_call(a, settings, kpaspnet_list, settings, a->npos > 1 ? a->pos[1] : NULL);
    /* unsorted NDJSON streams as the folders arrive */
    int stream = a->format == FMT_NDJSON && a->sort == SORT_NONE && !a->dirs_first && !a->reverse;
    args own = *a;
    if (own.format == FMT_LIBRARY)
        own.format = FMT_JSON;
    return run_crawl(&own, settings, stream, print_crawled_list);
}

int cli_run_tree(const args *a, const char *settings) { return run_crawl(a, settings, 0, print_tree); }

int cli_run_du(const args *a, const char *settings) { return run_crawl(a, settings, 0, print_du); }

int cli_run_validate(const args *a, const char *settings) { return run_call(a, settings, op_validate, settings, NULL); }

int cli_run_stat(const args *a, const char *settings)
{
    return run_call(a, settings, kpaspnet_stat, settings, a->pos[1]);
}

int cli_run_stream_url(const args *a, const char *settings)
{
    static const char *const keys[] = {"path"};
    char *ent = cli_json_object(keys, &a->pos[1], 1);
    if (!ent)
        return cli_usage_error(a->cmd, "PATH must be valid UTF-8 text", NULL);
    int status = run_call(a, settings, kpaspnet_stream_url, settings, ent);
    free(ent);
    return status;
}

int cli_run_parse(const args *a, const char *settings)
{
    char *page = read_page(a->pos[0]);
    if (!page) {
        fprintf(stderr, "kpaspnet: cannot read %s: %s\n", a->pos[0], strerror(errno));
        return EXIT_NOINPUT;
    }
    int status = run_call(a, settings, kpaspnet_parse, page, a->pos[1]);
    free(page);
    return status;
}

int main(int argc, char **argv)
{
    /* past a file size limit a write fails with EFBIG and is reported, instead of killing the tool */
    signal(SIGXFSZ, SIG_IGN);
    /* Names are UTF-8 whatever the terminal's locale: globs match them by character ("?" is one
     * character, --ignore-case folds "Ö" to "ö"); only character classes change, messages do not. */
    if (!setlocale(LC_CTYPE, "C.UTF-8"))
        setlocale(LC_CTYPE, "");
    args a;
    int rc = cli_parse_args(argc, argv, &a);
    if (rc == -1)
        return cli_stdout_failed() ? EXIT_IOERR : 0;
    if (rc)
        return rc;
    const struct cli_command *c = cli_command(a.cmd);
    if (!c || !c->run)
        return EXIT_INTERNAL; /* the command line answers a command without a run function itself */
    if (c->needs & CMD_TRANSPORT) {
        if ((c->needs & CMD_PATH) && (rc = cli_check_path(a.cmd, a.npos > 1 ? a.pos[1] : "")) != 0)
            return rc;
        if ((rc = cli_transport_init(&a)) != 0)
            return rc;
        char *settings = cli_settings(&a, &rc);
        if (!settings)
            return rc;
        rc = c->run(&a, settings);
        cli_wipe_free(settings);
    } else {
        rc = c->run(&a, NULL);
    }
    return cli_stdout_failed() ? EXIT_IOERR : rc;
}
