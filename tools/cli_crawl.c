/* cli_crawl.c: a folder and every folder below it, listed by up to a.jobs threads through the library's
 * exported list call.
 *
 * A server that answers 429 or 503 is asked for fewer folders at once instead of being paused and then
 * hit by every thread again (lighttpd answers 503 to a second listing while one is being built): the
 * number of requests allowed at once is halved on a busy answer and grows by one after a run of
 * successes, a run that doubles each time growing led to another busy answer, so a server that takes
 * only one request at a time is asked to take two a few times per crawl, not every other folder. The
 * refused folder is asked again at once; only a server that is busy with one request at a time (or
 * that sends Retry-After) makes the crawl wait: its Retry-After, else a delay that doubles from 0.25 s
 * to 30 s that, halved by each success, spaces the requests until it is gone. The user sees one line
 * about it, not one per retry. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "kpaspnet.h"

/* Busy answers one folder may meet before it is given up. */
#define MAX_RETRIES 12
#define FIRST_DELAY 0.25
#define MAX_DELAY 30.0
#define MAX_RETRY_AFTER 60.0
/* Successes at a lowered limit before one more request is allowed at once: the first run is short, so
 * a server that was busy only for a moment gets its concurrency back soon; each busy answer after a
 * raise doubles it, up to a run long enough that a crawl of a few hundred folders tries it rarely. */
#define FIRST_RUN 4
#define MAX_RUN 256
#define UNBOUNDED_DEPTH 1000
/* How often the progress line is redrawn. */
#define TICK 0.25

typedef struct job {
    char *path;
    int depth; /* depth of the folder's items */
    int tries; /* busy answers so far */
} job;

typedef struct crawl {
    pthread_mutex_t mu; /* guards everything below */
    pthread_cond_t cv;  /* a job queued or finished, a slot freed */

    /* the work: folders still to list (taken last first, so a branch is finished before the next) */
    job *q;
    size_t qn, qcap;
    int running; /* requests on the wire */

    /* how many at once: limit is cut on a busy answer and grown after `need` successes in a row */
    int limit, ceiling; /* 1 <= limit <= ceiling = the --jobs asked for */
    int need, streak;
    double last_cut;    /* a busy answer to a request sent before this belongs to the crowd already cut */
    int crowd, refused; /* that crowd: requests on the wire at the cut, busy answers among them */
    double pause_until; /* no request starts before (Retry-After, or the delay below) */
    double delay;       /* the wait after a busy answer at one request at a time, halved by a success */
    size_t busy;        /* busy answers in all */

    const args *a;
    const char *settings;
    entry_list *out;
    const crawl_hook *hook; /* NULL, or who takes each folder's items as it arrives */
    int halted;             /* the hook ended the crawl: nothing more is asked for */
    int stream, progress;
    int status; /* the first failure's exit status, 0 so far */
    size_t done, entries, failed;
    double started;
} crawl;

static int push_job(crawl *c, const char *path, int depth, int tries)
{
    job *nq = cli_grow(c->q, &c->qcap, c->qn + 1, sizeof *nq, 64);
    if (!nq)
        return -1;
    c->q = nq;
    c->q[c->qn] = (job){strdup(path), depth, tries};
    return c->q[c->qn].path ? (c->qn++, 0) : -1;
}

/* Waits on the condition for at most s seconds (mu held). */
static void wait_for(crawl *c, double s)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    double t = (double)ts.tv_nsec / 1e9 + s;
    ts.tv_sec += (time_t)t;
    ts.tv_nsec = (long)((t - (double)(time_t)t) * 1e9);
    pthread_cond_timedwait(&c->cv, &c->mu, &ts);
}

/***  Progress (a terminal only), redrawn by the thread that started the crawl  ***/

static void draw_progress(const crawl *c)
{
    double now = cli_now();
    double rate = now > c->started ? (double)c->done / (now - c->started) : 0;
    fprintf(stderr, "\r\033[K%zu/%zu folders, %zu entries, %.0f folders/s", c->done,
            c->done + c->qn + (size_t)c->running, c->entries, rate);
    if (c->busy)
        fputs(", server busy", stderr);
    if (c->busy && c->limit < c->ceiling)
        fprintf(stderr, ": %d at once", c->limit);
    if (c->pause_until > now + 0.5)
        fprintf(stderr, ", waiting %.0f s", c->pause_until - now);
    fflush(stderr);
}

/* Until the crawl ends: the line at the first wake-up (the first folder listed, or a tick), then every
 * TICK seconds (mu held). The condition wakes this thread at every folder, so it draws only when a tick
 * has passed since the last line. */
static void watch(crawl *c)
{
    double shown = 0;
    while (!c->halted && (c->qn || c->running)) {
        wait_for(c, TICK);
        if (!c->halted && (c->qn || c->running) && cli_now() - shown >= TICK * 0.9) {
            draw_progress(c);
            shown = cli_now();
        }
    }
    fputs("\r\033[K", stderr);
}

/***  How many at once  ***/

static void on_success(crawl *c)
{
    /* a server that refused one request at a time is paced: the delay spaces the requests, halved on
       each success until it is gone, so a rate limit is met at about its rate, not every other time */
    c->delay = c->delay / 2 < FIRST_DELAY / 4 ? 0 : c->delay / 2;
    if (c->delay > 0 && cli_now() + c->delay > c->pause_until)
        c->pause_until = cli_now() + c->delay;
    if (c->limit >= c->ceiling || ++c->streak < c->need)
        return;
    c->limit++;
    c->streak = 0;
}

static void say_busy(crawl *c, long st, const char *folder)
{
    if (c->busy++ || c->a->quiet)
        return;
    fprintf(stderr, "%skpaspnet: the server is busy (HTTP %ld at %s): slowing down\n", c->progress ? "\r\033[K" : "",
            st, folder[0] ? folder : "/");
}

/* A busy answer to a request sent at `sent` while `running` were on the wire (this one included):
 * the limit, the pause, and 1 when the folder should be asked again. */
static int on_busy(crawl *c, const job *j, double sent, int running)
{
    long st = cli_last_http_status(), ra = cli_last_retry_after();
    say_busy(c, st ? st : 429, j->path);
    double now = cli_now(), wait = 0;
    if (sent < c->last_cut) {
        /* of a crowd already cut: what the server took of it is what it takes at once */
        int took = c->crowd - ++c->refused;
        c->limit = took < c->limit ? (took < 1 ? 1 : took) : c->limit;
    } else if (running > 1) {
        int cut = (running < c->limit ? running : c->limit) / 2;
        c->limit = cut < 1 ? 1 : cut;
        c->need = c->need * 2 > MAX_RUN ? MAX_RUN : c->need * 2;
        c->streak = 0;
        c->last_cut = now;
        c->crowd = running;
        c->refused = 1;
    } else {
        /* busy with one request at a time: the server wants the requests slower, not fewer */
        c->delay = c->delay < FIRST_DELAY ? FIRST_DELAY : c->delay * 2 > MAX_DELAY ? MAX_DELAY : c->delay * 2;
        wait = c->delay;
        c->streak = 0;
    }
    if (ra >= 0)
        wait = (double)ra > MAX_RETRY_AFTER ? MAX_RETRY_AFTER : (double)ra;
    if (now + wait > c->pause_until)
        c->pause_until = now + wait;
    return j->tries + 1 < MAX_RETRIES && cli_deadline_left() > wait;
}

/***  One folder  ***/

/* The folder's items: kept ones to the output (or printed), subfolders to the queue (mu held). */
static void take(crawl *c, const job *j, entry_list *got)
{
    const args *a = c->a;
    /* without --max-depth still a bound: a server's symbolic link loop makes an endless tree */
    int max = a->max_depth < 0 ? UNBOUNDED_DEPTH : a->max_depth;
    int descend = j->depth < (strcmp(a->cmd, "list") == 0 && !a->recursive ? 0 : max);
    c->done++;
    c->entries += got->n;
    c->out->rejected += got->rejected;
    c->out->queried += got->queried;
    for (size_t i = 0; i < got->n; i++) {
        entry *e = &got->v[i];
        int keep = cli_filter_keep(a, e);
        if (keep && e->folder && descend && push_job(c, e->path, j->depth + 1, 0) != 0 && !c->status)
            c->status = EXIT_INTERNAL;
        if (keep && c->stream && !(e->folder && a->ninclude)) {
            cli_print_entry_stream(a, e);
            keep = 0;
        }
        if (keep && entry_push(c->out, e) == 0)
            continue;
        free(e->name);
        free(e->path);
        free(e->url);
    }
    if (c->stream)
        fflush(stdout);
    free(got->v);
}

static void give_up(crawl *c, const job *j, int rc, const char *err)
{
    c->failed++;
    if (j->depth == 0) {
        cli_report_failure(c->a, j->path, rc, err);
    } else if (!c->a->quiet || !c->status) {
        fprintf(stderr, "%skpaspnet: %s\n", c->progress ? "\r\033[K" : "", err ? err : "listing failed");
    }
    if (!c->status)
        c->status = rc > 0 ? rc : cli_exit_of(rc);
}

/* Lists j's folder (mu held on entry and exit, released for the request). */
static void list_one(crawl *c, const job *j)
{
    const crawl_hook *hk = c->hook;
    int running = ++c->running;
    pthread_mutex_unlock(&c->mu);
    if (hk && hk->begin(hk->ud) != 0) {
        pthread_mutex_lock(&c->mu);
        c->running--;
        c->halted = 1;
        pthread_cond_broadcast(&c->cv);
        return;
    }
    double sent = cli_now();
    entry_list got = {0};
    char *err = NULL;
    int rc = cli_list_folder(c->settings, j->path, j->depth, &got, &err);
    int busy = rc == KPRCH_E_RATE || (rc == KPRCH_E_NETWORK && cli_last_http_status() == 503);
    if (hk) {
        hk->end(hk->ud);
        /* outside the crawl's lock: the taker's work on the items (a stat, a folder made) runs on
           every listing thread at once */
        if (rc == 0 && !c->a->head_sizes)
            hk->items(hk->ud, &got);
    }
    pthread_mutex_lock(&c->mu);
    /* the most that were on the wire while this one was */
    running = c->running > running ? c->running : running;
    c->running--;
    if (rc == 0) {
        on_success(c);
        take(c, j, &got);
    } else {
        entry_list_free(&got);
        if (!busy || !on_busy(c, j, sent, running))
            give_up(c, j, rc, err);
        else if (push_job(c, j->path, j->depth, j->tries + 1) != 0 && !c->status)
            c->status = EXIT_INTERNAL;
    }
    free(err);
    pthread_cond_broadcast(&c->cv);
}

static void *worker(void *arg)
{
    crawl *c = arg;
    pthread_mutex_lock(&c->mu);
    while (!c->halted && (c->qn || c->running)) {
        double pause = c->pause_until - cli_now();
        if (c->qn == 0 || c->running >= c->limit) {
            pthread_cond_wait(&c->cv, &c->mu);
        } else if (pause > 0) {
            wait_for(c, pause);
        } else {
            job j = c->q[--c->qn];
            list_one(c, &j);
            free(j.path);
        }
    }
    pthread_cond_broadcast(&c->cv);
    pthread_mutex_unlock(&c->mu);
    cli_transport_thread_done();
    cli_call_thread_done();
    return NULL;
}

int cli_crawl(const args *a, const char *settings, const char *folder, entry_list *out, int stream)
{
    return cli_crawl_hooked(a, settings, folder, out, stream, NULL);
}

int cli_crawl_hooked(const args *a, const char *settings, const char *folder, entry_list *out, int stream,
                     const crawl_hook *hook)
{
    crawl c;
    memset(&c, 0, sizeof c);
    pthread_mutex_init(&c.mu, NULL);
    pthread_cond_init(&c.cv, NULL);
    c.a = a;
    c.settings = settings;
    c.out = out;
    c.hook = hook;
    /* with --head-sizes the items are printed once their sizes are in */
    c.stream = stream && !a->head_sizes;
    c.progress = !a->quiet && isatty(STDERR_FILENO);
    c.started = cli_now();
    c.ceiling = c.limit = a->jobs < 1 ? 1 : a->jobs > 32 ? 32 : a->jobs;
    c.need = FIRST_RUN / 2; /* the first cut doubles it */
    if (push_job(&c, folder, 0, 0) != 0)
        return EXIT_INTERNAL;
    pthread_t th[32];
    int started = 0;
    for (; started < c.ceiling; started++)
        if (pthread_create(&th[started], NULL, worker, &c) != 0)
            break;
    if (started == 0) {
        worker(&c);
    } else if (c.progress) {
        pthread_mutex_lock(&c.mu);
        watch(&c);
        pthread_mutex_unlock(&c.mu);
    }
    for (int k = 0; k < started; k++)
        pthread_join(th[k], NULL);
    for (size_t k = 0; k < c.qn; k++)
        free(c.q[k].path);
    free(c.q);
    pthread_mutex_destroy(&c.mu);
    pthread_cond_destroy(&c.cv);
    if (c.failed && c.done && !a->quiet)
        fprintf(stderr, "kpaspnet: %zu %s could not be listed\n", c.failed, c.failed == 1 ? "folder" : "folders");
    if (a->head_sizes)
        cli_head_sizes(a, settings, out);
    if (hook && a->head_sizes && !c.halted)
        hook->items(hook->ud, out); /* the sizes are known only now */
    for (size_t k = 0; stream && a->head_sizes && k < out->n; k++)
        if (!(out->v[k].folder && a->ninclude))
            cli_print_entry_stream(a, &out->v[k]);
    return c.status;
}
