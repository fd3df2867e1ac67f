/* cli_mirror.c: get -R, a folder mirrored into DIR. The crawl lists the tree; every file that DIR does
 * not already hold as the page shows it (the same size and time) is fetched by --jobs threads, each
 * with one handle reused from file to file over the run's one connection pool. Each file keeps the
 * server's time, so a second run finds every file in place and fetches nothing. A full or read-only
 * disk stops the run at once; Ctrl-C stops it with the command that goes on. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>

#include "cli.h"

/* One file of the tree and what the run does with it. */
typedef struct item {
    const entry *e;
    char *dest;
    int replace, ask_first; /* a copy is there: replace it; ask first whether it is still the server's */
    long long got;
    int status, not_modified;
} item;

typedef struct mirror {
    const args *a;
    const char *settings;
    item *v; /* the files to fetch */
    size_t n;
    pthread_mutex_t mu; /* guards every field below, and the progress line */
    pthread_cond_t cv;
    size_t next, finished, failed, kept; /* kept: found up to date by a HEAD */
    long long bytes, total;              /* bytes received; the page's sizes of the files to fetch */
    int unknown_sizes;                   /* some file's size is not on the page: no total, no ETA */
    int running, progress, status, stopped;
    double started;
} mirror;

/***  What is already there  ***/

/* Leftovers of an interrupted download of a file now in place: its part when empty or described by a
 * record, and the record. */
static void drop_leftovers(const char *dest)
{
    char *part = NULL, *rec = NULL;
    struct stat sb;
    if (asprintf(&part, "%s.part", dest) < 0 || asprintf(&rec, "%s.part.meta", dest) < 0) {
        free(part);
        return;
    }
    int described = lstat(rec, &sb) == 0 && S_ISREG(sb.st_mode);
    if (lstat(part, &sb) == 0 && S_ISREG(sb.st_mode) && (described || sb.st_size == 0))
        unlink(part);
    if (described)
        unlink(rec);
    free(part);
    free(rec);
}

/* Weighs the copy at it->dest against the page: 1 to skip the file, 0 to fetch it (it->replace and
 * it->ask_first set), -1 when something other than a regular file is in the way. */
static int weigh(item *it)
{
    struct stat sb;
    const entry *e = it->e;
    if (lstat(it->dest, &sb) != 0)
        return 0;
    if (!S_ISREG(sb.st_mode))
        return -1;
    it->replace = 1;
    int size_ok = e->size < 0 || e->size == (long long)sb.st_size;
    int time_ok = e->mtime_ms >= 0 && cli_same_time(sb.st_mtime, e->mtime_ms);
    if (size_ok && time_ok)
        return 1;
    /* the page shows no time: the server's answer to a HEAD decides */
    it->ask_first = size_ok && e->mtime_ms < 0;
    return 0;
}

/***  The plan  ***/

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

/* Creates the folders of file path p. 0, or -1 with errno. */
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

/* The item's path below the folder: "/Album/x.flac" below "Album" is "x.flac". */
static const char *below(const char *path, const char *folder)
{
    const char *rel = path + (path[0] == '/'), *f = folder + (folder[0] == '/');
    size_t fl = strlen(f);
    while (fl && f[fl - 1] == '/')
        fl--;
    if (fl && strncmp(rel, f, fl) == 0 && rel[fl] == '/')
        rel += fl + 1;
    return rel;
}

static void say_path(const char *what, const char *path)
{
    fprintf(stderr, "kpaspnet: %s: ", what);
    cli_put_name(path, strlen(path), stderr);
    fputc('\n', stderr);
}

/* Fills m->v with the files to fetch; folders are made as they come. Counts the skipped ones and the
 * failed ones; the first failure's status in m->status. 0, or EXIT_INTERNAL out of memory. */
static int plan(mirror *m, const entry_list *all, const char *dir, size_t *skipped)
{
    const args *a = m->a;
    m->v = calloc(all->n ? all->n : 1, sizeof *m->v);
    if (!m->v)
        return EXIT_INTERNAL;
    for (size_t i = 0; i < all->n; i++) {
        const entry *e = &all->v[i];
        if (!e->folder && !cli_filter_keep(a, e))
            continue;
        const char *rel = below(e->path, a->pos[1]);
        char *dest = NULL;
        if (!safe_rel(rel)) {
            say_path("skipped an item whose path leaves the folder", e->path);
            m->failed++;
            continue;
        }
        if (asprintf(&dest, "%s/%s%s", dir, rel, e->folder ? "/" : "") < 0)
            return EXIT_INTERNAL;
        item *it = &m->v[m->n];
        *it = (item){.e = e, .dest = dest};
        int w = e->folder ? 1 : weigh(it), rc = 0;
        if (w < 0) {
            fprintf(stderr, "kpaspnet: %s is not a regular file: left as it is\n", dest);
            rc = EXIT_CANTCREAT;
        } else if (!a->dry_run && (w == 0 || e->folder) && make_parents(dest) != 0) {
            fprintf(stderr, "kpaspnet: cannot create the folders of %s: %s\n", dest, strerror(errno));
            rc = EXIT_CANTCREAT;
        } else if (w == 1 && !e->folder) {
            (*skipped)++;
            if (!a->dry_run)
                drop_leftovers(dest);
        } else if (w == 0) {
            m->n++;
            m->total += e->size > 0 ? e->size : 0;
            m->unknown_sizes |= e->size < 0;
            continue;
        }
        if (rc) {
            m->failed++;
            m->status = m->status ? m->status : rc;
        }
        free(dest);
    }
    return 0;
}

/***  Progress  ***/

void cli_eta(double s, char *b, size_t bn)
{
    if (!(s >= 0) || s > 360000) {
        snprintf(b, bn, "-");
        return;
    }
    long t = (long)(s + 0.5);
    if (t >= 3600)
        snprintf(b, bn, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        snprintf(b, bn, "%ld:%02ld", t / 60, t % 60);
}

/* One line for the whole run: files N/M, bytes done of the total, rate, ETA. Called with m->mu held. */
static void draw(const mirror *m)
{
    char done[32], all[32], rate[32], eta[32];
    double t = cli_now() - m->started, bps = t > 0 ? (double)m->bytes / t : 0;
    cli_human_size(m->bytes, done, sizeof done);
    cli_human_size((long long)bps, rate, sizeof rate);
    fprintf(stderr, "\r\033[K%zu/%zu files, %s", m->finished, m->n, done);
    if (!m->unknown_sizes) {
        cli_human_size(m->total, all, sizeof all);
        cli_eta(bps > 0 && m->total > m->bytes ? (double)(m->total - m->bytes) / bps
                : m->total > m->bytes          ? -1
                                               : 0,
                eta, sizeof eta);
        fprintf(stderr, " of %s, %s/s, ETA %s", all, rate, eta);
    } else {
        fprintf(stderr, ", %s/s", rate);
    }
}

static void on_bytes(void *ud, long long n)
{
    mirror *m = ud;
    pthread_mutex_lock(&m->mu);
    m->bytes += n;
    pthread_mutex_unlock(&m->mu);
}

/***  The workers  ***/

static void fetch_item(mirror *m, item *it, CURL *h)
{
    char *url, *auth;
    int rc = cli_stream_url(m->a, m->settings, it->e->path, &url, &auth);
    if (rc == 0) {
        get_file f = {.url = url,
                      .auth = auth,
                      .dest = it->dest,
                      .label = it->e->path,
                      .size = it->e->size,
                      .mtime_ms = it->e->mtime_ms,
                      .replace = it->replace,
                      .ask_first = it->ask_first,
                      .curl = h,
                      .on_bytes = on_bytes,
                      .ud = m};
        rc = cli_get_file(m->a, &f);
        it->got = f.got;
        it->not_modified = f.not_modified;
        if (f.no_space) {
            /* no later file can be written either: the others stop now, keeping their parts */
            pthread_mutex_lock(&m->mu);
            m->stopped = 1;
            pthread_mutex_unlock(&m->mu);
            cli_stop_transfers();
        }
    }
    free(url);
    cli_wipe_free(auth);
    it->status = rc;
}

static void *worker(void *arg)
{
    mirror *m = arg;
    CURL *h = curl_easy_init(); /* NULL: each file takes a handle of its own */
    pthread_mutex_lock(&m->mu);
    while (m->next < m->n && !m->stopped && !cli_interrupted()) {
        item *it = &m->v[m->next++];
        pthread_mutex_unlock(&m->mu);
        fetch_item(m, it, h);
        pthread_mutex_lock(&m->mu);
        m->finished++;
        m->kept += it->not_modified;
        if (it->status && it->status != 130 && !(m->stopped && it->status == EXIT_IOERR && !it->got)) {
            m->failed++;
            m->status = m->status ? m->status : it->status;
        }
    }
    m->running--;
    pthread_cond_broadcast(&m->cv);
    pthread_mutex_unlock(&m->mu);
    curl_easy_cleanup(h);
    cli_call_thread_done();
    return NULL;
}

/* Runs the workers; the calling thread redraws the progress line on a timer until they are done. */
static void run(mirror *m)
{
    pthread_t th[32];
    int n = m->a->jobs < 1 ? 1 : m->a->jobs > 32 ? 32 : m->a->jobs, started = 0;
    if ((size_t)n > m->n)
        n = (int)m->n;
    m->started = cli_now();
    pthread_mutex_lock(&m->mu);
    m->running = n;
    pthread_mutex_unlock(&m->mu);
    for (; started < n; started++)
        if (pthread_create(&th[started], NULL, worker, m) != 0)
            break;
    pthread_mutex_lock(&m->mu);
    m->running -= n - started;
    pthread_mutex_unlock(&m->mu);
    if (started == 0 && n > 0) {
        m->running = 1;
        worker(m);
    }
    pthread_mutex_lock(&m->mu);
    while (m->running > 0) {
        if (m->progress)
            draw(m);
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_nsec += 250 * 1000 * 1000;
        if (ts.tv_nsec >= 1000000000L)
            ts.tv_sec++, ts.tv_nsec -= 1000000000L;
        pthread_cond_timedwait(&m->cv, &m->mu, &ts);
    }
    if (m->progress)
        fputs("\r\033[K", stderr);
    pthread_mutex_unlock(&m->mu);
    for (int k = 0; k < started; k++)
        pthread_join(th[k], NULL);
}

/***  The run  ***/

static void dry_run(const mirror *m, size_t skipped)
{
    char sz[32];
    for (size_t i = 0; i < m->n; i++) {
        fputs(m->v[i].replace ? "replace " : "get ", stdout);
        cli_put_name(m->v[i].dest, strlen(m->v[i].dest), stdout);
        fputc('\n', stdout);
    }
    cli_human_size(m->total, sz, sizeof sz);
    if (!m->a->quiet)
        fprintf(stderr, "kpaspnet: dry run: %zu %s (%s%s) to fetch, %zu already there\n", m->n,
                m->n == 1 ? "file" : "files", m->unknown_sizes ? "at least " : "", sz, skipped);
}

static void summary(const mirror *m, const char *dir, size_t skipped)
{
    char sz[32];
    size_t fetched = 0;
    for (size_t i = 0; i < m->n; i++)
        fetched += m->v[i].status == 0 && !m->v[i].not_modified;
    cli_human_size(m->bytes, sz, sizeof sz);
    fprintf(stderr, "kpaspnet: %zu %s (%s) downloaded into %s, %zu already there, %zu failed\n", fetched,
            fetched == 1 ? "file" : "files", sz, dir, skipped + m->kept, m->failed);
}

int cli_mirror(const args *a, const char *settings)
{
    const char *folder = a->pos[1];
    const char *dir = a->npos > 2 ? a->pos[2] : cli_base_name(folder)[0] ? cli_base_name(folder) : ".";
    entry_list all = {0};
    int status = cli_crawl(a, settings, folder, &all, 0);
    if (status && all.n == 0) {
        entry_list_free(&all);
        return status;
    }
    if (!a->dry_run && mkdir(dir, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "kpaspnet: cannot create %s: %s\n", dir, strerror(errno));
        entry_list_free(&all);
        return EXIT_CANTCREAT;
    }
    cli_note_rejected(all.rejected);
    mirror m = {.a = a, .settings = settings, .progress = !a->quiet && isatty(STDERR_FILENO)};
    pthread_mutex_init(&m.mu, NULL);
    pthread_cond_init(&m.cv, NULL);
    size_t skipped = 0;
    int rc = plan(&m, &all, dir, &skipped);
    if (rc == 0 && a->dry_run) {
        dry_run(&m, skipped);
    } else if (rc == 0) {
        cli_catch_interrupt();
        run(&m);
        if (cli_interrupted()) {
            rc = 130;
            cli_resume_hint(a);
        } else if (!a->quiet) {
            summary(&m, dir, skipped);
        }
    }
    status = rc ? rc : m.status ? m.status : status;
    for (size_t i = 0; i < m.n; i++)
        free(m.v[i].dest);
    free(m.v);
    pthread_mutex_destroy(&m.mu);
    pthread_cond_destroy(&m.cv);
    entry_list_free(&all);
    return status;
}
