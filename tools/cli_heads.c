/* cli_heads.c: --head-sizes. The size (and, where the page gave none, the time) of every listed file
 * whose page shows no exact size, asked for with one HEAD per file on up to a.jobs threads. Each thread
 * keeps one libcurl handle, so its HEADs go over one kept connection. Without --head-sizes the page
 * alone is the answer, as it is the library's.
 *
 * With credentials each HEAD goes to the URL the library's stream-URL call gives, with the Authorization
 * value it writes for it. A file whose HEAD fails keeps the unknown size the page gave; one line at the
 * end counts them. A busy answer (429, 503) is asked again after its Retry-After, else after a delay
 * that doubles from 0.25 s. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>
#include <yyjson.h>

#include "cli.h"
#include "kpaspnet.h"

#define MAX_TRIES 6
#define FIRST_DELAY 0.25
#define MAX_DELAY 30.0

typedef struct heads {
    pthread_mutex_t mu; /* guards everything up to first_err */
    pthread_cond_t cv;  /* a worker finished */
    size_t next;        /* the next entry of l to look at */
    size_t asked, failed;
    int finished;    /* workers done */
    char *first_err; /* the first failure's message, malloc'd */

    const args *a;
    const char *settings;
    int auth; /* the settings carry credentials: the library writes each file's Authorization */
    entry_list *l;
} heads;

/* The next entry to ask for (a file without a size), or NULL when there is none; `done` counts the
 * caller's previous one. */
static entry *next_entry(heads *h, int done)
{
    entry *e = NULL;
    pthread_mutex_lock(&h->mu);
    h->asked += (size_t)done;
    while (!e && h->next < h->l->n) {
        entry *c = &h->l->v[h->next++];
        if (!c->folder && c->size < 0)
            e = c;
    }
    pthread_mutex_unlock(&h->mu);
    return e;
}

static void failed(heads *h, const char *what, const char *path)
{
    pthread_mutex_lock(&h->mu);
    if (!h->failed++ && asprintf(&h->first_err, "%s: %s", path, what) < 0)
        h->first_err = NULL;
    pthread_mutex_unlock(&h->mu);
}

/* The URL the library gives the file at path and the Authorization value it writes for that URL (both
 * malloc'd; the caller frees the URL and wipes the value). 0, or -1 when the call or memory failed. */
static int authorized(const heads *h, const char *path, char **url, char **auth)
{
    static const char *const keys[] = {"path"};
    char *ent = cli_json_object(keys, &path, 1), buf[16384];
    *url = *auth = NULL;
    if (ent && kpaspnet_stream_url(h->settings, ent, buf, (int)sizeof buf) == KPRCH_OK) {
        yyjson_doc *d = yyjson_read(buf, strlen(buf), 0);
        yyjson_val *root = yyjson_doc_get_root(d), *u = yyjson_obj_get(root, "url");
        yyjson_val *hd = yyjson_obj_get(yyjson_obj_get(root, "headers"), "Authorization");
        *url = yyjson_is_str(u) ? strdup(yyjson_get_str(u)) : NULL;
        *auth = *url && yyjson_is_str(hd) ? strdup(yyjson_get_str(hd)) : NULL;
        yyjson_doc_free(d);
    }
    explicit_bzero(buf, sizeof buf);
    free(ent);
    return *url ? 0 : -1;
}

static size_t no_body(char *d, size_t sz, size_t nm, void *ud)
{
    (void)d, (void)ud;
    return sz * nm;
}

CURLcode cli_head(CURL *c, const char *url, const char *auth, long *st, curl_off_t *len, curl_off_t *mtime,
                  char *errbuf)
{
    struct curl_slist *hdrs = NULL;
    char *line = NULL;
    if (auth && (asprintf(&line, "Authorization: %s", auth) < 0 || !(hdrs = curl_slist_append(NULL, line)))) {
        free(line);
        return CURLE_OUT_OF_MEMORY;
    }
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    /* libcurl sends a custom Authorization header on to the same host only */
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, (long)CURLAUTH_NONE);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kpaspnet/" KPASPNET_TOOL_VERSION);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, no_body);
    cli_apply_tls(c); /* --cacert, --insecure, and the --timeout deadline when sooner */
    errbuf[0] = '\0';
    CURLcode rc = curl_easy_perform(c);
    *st = 0;
    *len = *mtime = -1;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, st);
    if (rc == CURLE_OK && *st == 200) {
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, len);
        curl_easy_getinfo(c, CURLINFO_FILETIME_T, mtime);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, NULL);
    curl_slist_free_all(hdrs);
    if (line)
        explicit_bzero(line, strlen(line));
    free(line);
    return rc;
}

static void sleep_s(double s)
{
    struct timespec ts = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    nanosleep(&ts, NULL);
}

/* Asks for e's size, again after a busy answer; fills e from a 200 with a length. */
static void ask(heads *h, CURL *c, entry *e)
{
    char errbuf[CURL_ERROR_SIZE], what[64];
    char *url = NULL, *auth = NULL;
    double delay = FIRST_DELAY;
    if (h->auth && authorized(h, e->path, &url, &auth) != 0) {
        failed(h, "no URL for its credentials", e->path);
        return;
    }
    for (int tries = 1;; tries++) {
        long st;
        curl_off_t len, mtime;
        CURLcode rc = cli_head(c, url ? url : e->url, auth, &st, &len, &mtime, errbuf);
        if (rc == CURLE_OK && st == 200 && len >= 0) {
            e->size = (long long)len;
            if (e->mtime_ms < 0 && mtime >= 0)
                e->mtime_ms = (long long)mtime * 1000;
            break;
        }
        curl_off_t ra = -1;
        curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &ra);
        double wait = ra > 0 ? (double)(ra > 60 ? 60 : ra) : delay;
        if (rc == CURLE_OK && (st == 429 || st == 503) && tries < MAX_TRIES && cli_deadline_left() > wait) {
            sleep_s(wait);
            delay = delay * 2 > MAX_DELAY ? MAX_DELAY : delay * 2;
            continue;
        }
        if (rc != CURLE_OK)
            failed(h, errbuf[0] ? errbuf : curl_easy_strerror(rc), e->path);
        else if (st == 200)
            failed(h, "the answer gives no length", e->path);
        else
            snprintf(what, sizeof what, "HTTP %ld", st), failed(h, what, e->path);
        break;
    }
    free(url);
    cli_wipe_free(auth);
}

static void *worker(void *arg)
{
    heads *h = arg;
    CURL *c = curl_easy_init();
    for (entry *e = c ? next_entry(h, 0) : NULL; e; e = next_entry(h, 1))
        ask(h, c, e);
    if (!c)
        failed(h, "out of memory", "libcurl");
    curl_easy_cleanup(c);
    pthread_mutex_lock(&h->mu);
    h->finished++;
    pthread_cond_signal(&h->cv);
    pthread_mutex_unlock(&h->mu);
    return NULL;
}

/* On a terminal, until the workers are done: the files asked for of those to ask, every 0.25 s. */
static void watch(heads *h, int workers, size_t want)
{
    double started = cli_now(), shown = 0;
    pthread_mutex_lock(&h->mu);
    while (h->finished < workers) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_nsec += 250000000L;
        ts.tv_sec += ts.tv_nsec / 1000000000L;
        ts.tv_nsec %= 1000000000L;
        pthread_cond_timedwait(&h->cv, &h->mu, &ts);
        double s = cli_now() - started;
        if (s - shown < 0.2 && h->finished < workers)
            continue;
        shown = s;
        fprintf(stderr, "\r\033[Ksizes: %zu/%zu files asked, %.0f files/s", h->asked, want,
                s > 0 ? (double)h->asked / s : 0);
        fflush(stderr);
    }
    pthread_mutex_unlock(&h->mu);
    fputs("\r\033[K", stderr);
}

void cli_head_sizes(const args *a, const char *settings, entry_list *l)
{
    heads h;
    memset(&h, 0, sizeof h);
    pthread_mutex_init(&h.mu, NULL);
    pthread_cond_init(&h.cv, NULL);
    h.a = a;
    h.settings = settings;
    h.auth = cli_has_credentials(a);
    h.l = l;
    size_t want = 0;
    for (size_t i = 0; i < l->n; i++)
        want += !l->v[i].folder && l->v[i].size < 0;
    int n = a->jobs < 1 ? 1 : a->jobs > 32 ? 32 : a->jobs, started = 0;
    n = (size_t)n > want ? (int)want : n;
    pthread_t th[32];
    for (; started < n; started++)
        if (pthread_create(&th[started], NULL, worker, &h) != 0)
            break;
    if (started == 0 && want)
        worker(&h);
    else if (started && !a->quiet && isatty(STDERR_FILENO))
        watch(&h, started, want);
    for (int k = 0; k < started; k++)
        pthread_join(th[k], NULL);
    if (h.failed && !a->quiet)
        fprintf(stderr, "kpaspnet: the size of %zu %s stays unknown (HEAD %s%s)\n", h.failed,
                h.failed == 1 ? "file" : "files", h.failed == 1 ? "of " : "failed, first ",
                h.first_err ? h.first_err : "");
    free(h.first_err);
    pthread_mutex_destroy(&h.mu);
    pthread_cond_destroy(&h.cv);
}
