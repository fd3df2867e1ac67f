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

/* One file of the tree and what the run does with it. The page's facts are copied: the crawl's own
 * list grows (and moves) while the downloads run. */
typedef struct item {
    char *path, *dest;
    long long size, mtime_ms; /* the page's; -1 unknown */
    int replace, ask_first;   /* a copy is there: replace it; ask first whether it is still the server's */
    long long got;
    int status, not_modified;
} item;

/* The run: the crawl's listing threads plan each folder's files as it arrives and queue those to
 * fetch; --jobs download threads take them from the queue at once. Listings and downloads share one
 * budget of --jobs requests at once (the connection pool's size). While the crawl runs, each kind
 * leaves the other one slot of it: listings are short and feed the queue, and would otherwise wait
 * behind large files; downloads would otherwise wait for the whole crawl. With --jobs 1 the one slot
 * goes to a listing first. */
typedef struct mirror {
    const args *a;
    const char *settings, *dir;
    pthread_mutex_t mu; /* guards every field below, and the progress line */
    pthread_cond_t cv;  /* an item queued, a request ended, the crawl over, a thread done */
    item **v;           /* the files to fetch, in the order planned; each item stays where it is */
    size_t n, cap;
    size_t next, finished, failed, kept; /* kept: found up to date by a HEAD */
    size_t skipped;                      /* found up to date by their size and time */
    long long bytes, total;              /* bytes received; the page's sizes of the files to fetch */
    int unknown_sizes;                   /* some file's size is not on the page: no total, no ETA */
    int slots, lists, downloads;         /* the budget; listings and downloads on the wire */
    int listers;                         /* listings waiting for a slot */
    int crawl_over, dir_state;           /* dir_state: 0 not yet made, 1 made, -1 cannot be made */
    int out_of_memory;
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
    if (lstat(it->dest, &sb) != 0)
        return 0;
    if (!S_ISREG(sb.st_mode))
        return -1;
    it->replace = 1;
    int size_ok = it->size < 0 || it->size == (long long)sb.st_size;
    int time_ok = it->mtime_ms >= 0 && cli_same_time(sb.st_mtime, it->mtime_ms);
    if (size_ok && time_ok)
        return 1;
    /* the page shows no time: the server's answer to a HEAD decides */
    it->ask_first = size_ok && it->mtime_ms < 0;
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

static void item_free(item *it)
{
    if (it) {
        free(it->path);
        free(it->dest);
        free(it);
    }
}

/* DIR, made before the first file or folder goes into it (a crawl that lists nothing leaves none).
 * 0, or -1 after a message (once). */
static int make_dir(mirror *m)
{
    pthread_mutex_lock(&m->mu);
    if (m->dir_state == 0 && !m->a->dry_run) {
        m->dir_state = mkdir(m->dir, 0755) == 0 || errno == EEXIST ? 1 : -1;
        if (m->dir_state < 0) {
            fprintf(stderr, "kpaspnet: cannot create %s: %s\n", m->dir, strerror(errno));
            m->stopped = 1;
        }
    }
    int rc = m->dir_state < 0 ? -1 : 0;
    pthread_mutex_unlock(&m->mu);
    return rc;
}

static void count_failure(mirror *m, int rc)
{
    pthread_mutex_lock(&m->mu);
    m->failed++;
    m->status = m->status ? m->status : rc;
    pthread_mutex_unlock(&m->mu);
}

/* Queues the item to fetch; 0, or -1 out of memory. */
static int enqueue(mirror *m, item *it)
{
    pthread_mutex_lock(&m->mu);
    item **nv = cli_grow(m->v, &m->cap, m->n + 1, sizeof *nv, 256);
    if (nv) {
        m->v = nv;
        m->v[m->n++] = it;
        m->total += it->size > 0 ? it->size : 0;
        m->unknown_sizes |= it->size < 0;
        pthread_cond_broadcast(&m->cv);
    }
    pthread_mutex_unlock(&m->mu);
    return nv ? 0 : -1;
}

/* One listed item: a folder made, a file weighed against its copy and queued or counted as there.
 * 0, or -1 out of memory. */
static int plan_one(mirror *m, const entry *e)
{
    const args *a = m->a;
    const char *rel = below(e->path, a->pos[1]);
    if (!safe_rel(rel)) {
        say_path("skipped an item whose path leaves the folder", e->path);
        pthread_mutex_lock(&m->mu);
        m->failed++;
        pthread_mutex_unlock(&m->mu);
        return 0;
    }
    if (make_dir(m) != 0)
        return 0;
    item *it = calloc(1, sizeof *it);
    if (!it || asprintf(&it->dest, "%s/%s%s", m->dir, rel, e->folder ? "/" : "") < 0) {
        free(it);
        return -1;
    }
    it->size = e->size, it->mtime_ms = e->mtime_ms;
    int w = e->folder ? 1 : weigh(it), rc = 0;
    if (w < 0) {
        fprintf(stderr, "kpaspnet: %s is not a regular file: left as it is\n", it->dest);
        rc = EXIT_CANTCREAT;
    } else if (!a->dry_run && (w == 0 || e->folder) && make_parents(it->dest) != 0) {
        fprintf(stderr, "kpaspnet: cannot create the folders of %s: %s\n", it->dest, strerror(errno));
        rc = EXIT_CANTCREAT;
    } else if (w == 1 && !e->folder) {
        pthread_mutex_lock(&m->mu);
        m->skipped++;
        pthread_mutex_unlock(&m->mu);
        if (!a->dry_run)
            drop_leftovers(it->dest);
    } else if (w == 0) {
        if (!(it->path = strdup(e->path)) || enqueue(m, it) != 0) {
            item_free(it);
            return -1;
        }
        return 0;
    }
    if (rc)
        count_failure(m, rc);
    item_free(it);
    return 0;
}

/***  What the crawl hands on  ***/

/* A folder's items, on a listing thread. */
static void on_items(void *ud, const entry_list *got)
{
    mirror *m = ud;
    for (size_t i = 0; i < got->n; i++) {
        const entry *e = &got->v[i];
        if (cli_filter_keep(m->a, e) && plan_one(m, e) != 0) {
            pthread_mutex_lock(&m->mu);
            m->out_of_memory = m->stopped = 1;
            pthread_mutex_unlock(&m->mu);
            return;
        }
    }
}

/* Waits on the condition for at most ms (mu held): Ctrl-C wakes no thread by itself. */
static void tick_wait(mirror *m, long ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += ms * 1000 * 1000;
    if (ts.tv_nsec >= 1000000000L)
        ts.tv_sec++, ts.tv_nsec -= 1000000000L;
    pthread_cond_timedwait(&m->cv, &m->mu, &ts);
}

static int halted(const mirror *m) { return m->stopped || cli_interrupted(); }

/* Whether a listing may start now (mu held). */
static int listing_may(const mirror *m)
{
    return m->lists + m->downloads < m->slots && (m->slots == 1 || m->lists < m->slots - 1 || m->next == m->n);
}

/* Whether a download may start now (mu held). */
static int download_may(const mirror *m)
{
    if (m->next == m->n || m->lists + m->downloads >= m->slots)
        return 0;
    if (m->crawl_over)
        return 1;
    return m->slots == 1 ? !m->listers : m->downloads < m->slots - 1;
}

/* A listing takes a slot of the budget; non-zero ends the crawl. */
static int listing_begin(void *ud)
{
    mirror *m = ud;
    pthread_mutex_lock(&m->mu);
    m->listers++;
    while (!listing_may(m) && !halted(m))
        tick_wait(m, 100);
    m->listers--;
    int stop = halted(m);
    m->lists += !stop;
    pthread_cond_broadcast(&m->cv);
    pthread_mutex_unlock(&m->mu);
    return stop;
}

static void listing_end(void *ud)
{
    mirror *m = ud;
    pthread_mutex_lock(&m->mu);
    m->lists--;
    pthread_cond_broadcast(&m->cv);
    pthread_mutex_unlock(&m->mu);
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
    int rc = cli_stream_url(m->a, m->settings, it->path, &url, &auth);
    if (rc == 0) {
        get_file f = {.url = url,
                      .auth = auth,
                      .dest = it->dest,
                      .label = it->path,
                      .size = it->size,
                      .mtime_ms = it->mtime_ms,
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

/* Takes files from the queue while the crawl fills it, each within the budget, until the crawl is
 * over and the queue empty, or the run is stopped. */
static void *worker(void *arg)
{
    mirror *m = arg;
    CURL *h = curl_easy_init(); /* NULL: each file takes a handle of its own */
    pthread_mutex_lock(&m->mu);
    while (!halted(m) && !(m->crawl_over && m->next == m->n)) {
        if (!download_may(m)) {
            tick_wait(m, 100);
            continue;
        }
        item *it = m->v[m->next++];
        m->downloads++;
        pthread_mutex_unlock(&m->mu);
        fetch_item(m, it, h);
        pthread_mutex_lock(&m->mu);
        m->downloads--;
        m->finished++;
        m->kept += it->not_modified;
        if (it->status && it->status != 130 && !(m->stopped && it->status == EXIT_IOERR && !it->got)) {
            m->failed++;
            m->status = m->status ? m->status : it->status;
        }
        pthread_cond_broadcast(&m->cv);
    }
    m->running--;
    pthread_cond_broadcast(&m->cv);
    pthread_mutex_unlock(&m->mu);
    curl_easy_cleanup(h);
    cli_call_thread_done();
    return NULL;
}

/* Starts up to --jobs download threads (none for a dry run); the number started. */
static int start_workers(mirror *m, pthread_t *th)
{
    int n = m->a->dry_run ? 0 : m->slots, started = 0;
    pthread_mutex_lock(&m->mu);
    m->running = n;
    pthread_mutex_unlock(&m->mu);
    for (; started < n; started++)
        if (pthread_create(&th[started], NULL, worker, m) != 0)
            break;
    pthread_mutex_lock(&m->mu);
    m->running -= n - started;
    pthread_mutex_unlock(&m->mu);
    return started;
}

/* After the crawl: the downloads go on (on this thread when none could be started) while the
 * progress line is redrawn on a timer until they are done. */
static void finish_downloads(mirror *m, pthread_t *th, int started)
{
    pthread_mutex_lock(&m->mu);
    m->crawl_over = 1;
    pthread_cond_broadcast(&m->cv);
    pthread_mutex_unlock(&m->mu);
    if (started == 0 && !m->a->dry_run) {
        m->running = 1;
        worker(m);
    }
    pthread_mutex_lock(&m->mu);
    while (m->running > 0) {
        if (m->progress)
            draw(m);
        tick_wait(m, 250);
    }
    if (m->progress && !m->a->dry_run)
        fputs("\r\033[K", stderr);
    pthread_mutex_unlock(&m->mu);
    for (int k = 0; k < started; k++)
        pthread_join(th[k], NULL);
}

/***  The run  ***/

static void dry_run(const mirror *m)
{
    char sz[32];
    for (size_t i = 0; i < m->n; i++) {
        fputs(m->v[i]->replace ? "replace " : "get ", stdout);
        cli_put_name(m->v[i]->dest, strlen(m->v[i]->dest), stdout);
        fputc('\n', stdout);
    }
    cli_human_size(m->total, sz, sizeof sz);
    if (!m->a->quiet)
        fprintf(stderr, "kpaspnet: dry run: %zu %s (%s%s) to fetch, %zu already there\n", m->n,
                m->n == 1 ? "file" : "files", m->unknown_sizes ? "at least " : "", sz, m->skipped);
}

static void summary(const mirror *m)
{
    char sz[32];
    size_t fetched = 0;
    for (size_t i = 0; i < m->n; i++)
        fetched += m->v[i]->status == 0 && !m->v[i]->not_modified;
    cli_human_size(m->bytes, sz, sizeof sz);
    fprintf(stderr, "kpaspnet: %zu %s (%s) downloaded into %s, %zu already there, %zu failed\n", fetched,
            fetched == 1 ? "file" : "files", sz, m->dir, m->skipped + m->kept, m->failed);
}

int cli_mirror(const args *a, const char *settings)
{
    const char *folder = a->pos[1];
    mirror m = {.a = a,
                .settings = settings,
                .dir = a->npos > 2                ? a->pos[2]
                       : cli_base_name(folder)[0] ? cli_base_name(folder)
                                                  : ".",
                .slots = a->jobs < 1    ? 1
                         : a->jobs > 32 ? 32
                                        : a->jobs,
                .progress = !a->quiet && isatty(STDERR_FILENO)};
    pthread_mutex_init(&m.mu, NULL);
    pthread_cond_init(&m.cv, NULL);
    crawl_hook hook = {.begin = listing_begin, .end = listing_end, .items = on_items, .ud = &m};
    pthread_t th[32];
    if (!a->dry_run)
        cli_catch_interrupt();
    m.started = cli_now();
    int started = start_workers(&m, th);
    entry_list all = {0};
    int status = cli_crawl_hooked(a, settings, folder, &all, 0, &hook);
    finish_downloads(&m, th, started);
    int rc = m.out_of_memory ? EXIT_INTERNAL : 0;
    if (rc == 0 && m.dir_state < 0) {
        rc = EXIT_CANTCREAT;
    } else if (rc == 0 && !cli_interrupted() && !(status && all.n == 0)) {
        /* an empty folder is mirrored as an empty DIR */
        if (make_dir(&m) != 0) {
            rc = EXIT_CANTCREAT;
        } else {
            cli_note_rejected(all.rejected, all.queried);
            if (a->dry_run)
                dry_run(&m);
            else if (!a->quiet)
                summary(&m);
        }
    }
    if (cli_interrupted()) {
        rc = 130;
        cli_resume_hint(a);
    }
    status = rc ? rc : m.status ? m.status : status;
    for (size_t i = 0; i < m.n; i++)
        item_free(m.v[i]);
    free(m.v);
    pthread_mutex_destroy(&m.mu);
    pthread_cond_destroy(&m.cv);
    entry_list_free(&all);
    return status;
}
