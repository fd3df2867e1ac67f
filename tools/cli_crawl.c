/* cli_crawl.c: a folder and every folder below it, listed by a.jobs threads through the library's
 * exported list call. A server that answers 429 or 503 makes every thread wait (its Retry-After, or a
 * delay that doubles with each refusal and shrinks again with each success), and the folder is asked
 * again: the crawl slows down instead of failing. */
#define _DEFAULT_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "kpaspnet.h"

#define MAX_RETRIES 12
#define MAX_DELAY 30.0
#define FIRST_DELAY 0.25
#define UNBOUNDED_DEPTH 1000

typedef struct job {
    char *path;
    int depth; /* depth of the folder's items */
} job;

typedef struct crawl {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    job *q;
    size_t qn, qcap;
    int active;
    const args *a;
    const char *settings;
    entry_list *out;
    int stream, progress;
    int status; /* the first failure's exit status, 0 so far */
    size_t done, entries, failed;
    double pause_until, delay, started, shown;
} crawl;

static int push_job(crawl *c, const char *path, int depth)
{
    job *nq = cli_grow(c->q, &c->qcap, c->qn + 1, sizeof *nq, 64);
    if (!nq)
        return -1;
    c->q = nq;
    c->q[c->qn].path = strdup(path);
    c->q[c->qn].depth = depth;
    return c->q[c->qn].path ? (c->qn++, 0) : -1;
}

static void sleep_s(double s)
{
    if (s <= 0)
        return;
    struct timespec ts = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    nanosleep(&ts, NULL);
}

static void show_progress(crawl *c, int final)
{
    double now = cli_now();
    if (!c->progress || (!final && now - c->shown < 0.2))
        return;
    c->shown = now;
    double rate = now > c->started ? (double)c->done / (now - c->started) : 0;
    if (final)
        fputs("\r\033[K", stderr);
    else
        fprintf(stderr, "\r\033[K%zu folders, %zu entries, %.0f folders/s", c->done, c->entries, rate);
}

/* Busy answers (429, 503) pause every thread; 1 when the folder should be asked again. */
static int back_off(crawl *c, int rc, int tries, const char *folder)
{
    long st = cli_last_http_status();
    if (!(rc == KPRCH_E_RATE || (rc == KPRCH_E_NETWORK && st == 503)) || tries >= MAX_RETRIES)
        return 0;
    long ra = cli_last_retry_after();
    pthread_mutex_lock(&c->mu);
    c->delay = c->delay < FIRST_DELAY ? FIRST_DELAY : c->delay * 2 > MAX_DELAY ? MAX_DELAY : c->delay * 2;
    double wait = ra >= 0 ? (ra > 60 ? 60.0 : (double)ra) : c->delay;
    double until = cli_now() + wait;
    if (until > c->pause_until)
        c->pause_until = until;
    if (!c->a->quiet)
        fprintf(stderr, "%skpaspnet: the server is busy (HTTP %ld) at %s: slowing down, waiting %.2f s\n",
                c->progress ? "\r\033[K" : "", st ? st : 429, folder[0] ? folder : "/", wait);
    pthread_mutex_unlock(&c->mu);
    return cli_deadline_left() > wait;
}

/* The folder's items: kept ones to the output (or printed), subfolders to the queue. */
static void take(crawl *c, const job *j, entry_list *got)
{
    const args *a = c->a;
    /* without --max-depth still a bound: a server's symbolic link loop makes an endless tree */
    int descend = j->depth < (a->max_depth < 0 ? UNBOUNDED_DEPTH : a->max_depth);
    pthread_mutex_lock(&c->mu);
    c->done++;
    c->entries += got->n;
    c->out->rejected += got->rejected;
    for (size_t i = 0; i < got->n; i++) {
        entry *e = &got->v[i];
        int keep = cli_filter_keep(a, e);
        if (keep && e->folder && descend && push_job(c, e->path, j->depth + 1) != 0 && !c->status)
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
    show_progress(c, 0);
    pthread_cond_broadcast(&c->cv);
    pthread_mutex_unlock(&c->mu);
    free(got->v);
}

static void list_one(crawl *c, const job *j)
{
    for (int tries = 0;; tries++) {
        pthread_mutex_lock(&c->mu);
        double pause = c->pause_until - cli_now();
        pthread_mutex_unlock(&c->mu);
        sleep_s(pause);
        entry_list got = {0};
        char *err = NULL;
        int rc = cli_list_folder(c->settings, j->path, j->depth, &got, &err);
        if (rc == 0) {
            pthread_mutex_lock(&c->mu);
            c->delay = c->delay / 2 < 0.05 ? 0 : c->delay / 2;
            pthread_mutex_unlock(&c->mu);
            take(c, j, &got);
            free(err);
            return;
        }
        entry_list_free(&got);
        if (back_off(c, rc, tries, j->path)) {
            free(err);
            continue;
        }
        pthread_mutex_lock(&c->mu);
        c->failed++;
        if (j->depth == 0) {
            cli_report_failure(c->a, j->path, rc, err);
        } else if (!c->a->quiet || !c->status) {
            fprintf(stderr, "%skpaspnet: %s\n", c->progress ? "\r\033[K" : "", err ? err : "listing failed");
        }
        if (!c->status)
            c->status = rc > 0 ? rc : cli_exit_of(rc);
        pthread_cond_broadcast(&c->cv);
        pthread_mutex_unlock(&c->mu);
        free(err);
        return;
    }
}

static void *worker(void *arg)
{
    crawl *c = arg;
    pthread_mutex_lock(&c->mu);
    for (;;) {
        while (c->qn == 0 && c->active > 0)
            pthread_cond_wait(&c->cv, &c->mu);
        if (c->qn == 0)
            break;
        job j = c->q[--c->qn];
        c->active++;
        pthread_mutex_unlock(&c->mu);
        list_one(c, &j);
        free(j.path);
        pthread_mutex_lock(&c->mu);
        c->active--;
        pthread_cond_broadcast(&c->cv);
    }
    pthread_mutex_unlock(&c->mu);
    cli_transport_thread_done();
    cli_call_thread_done();
    return NULL;
}

int cli_crawl(const args *a, const char *settings, const char *folder, entry_list *out, int stream)
{
    crawl c;
    memset(&c, 0, sizeof c);
    pthread_mutex_init(&c.mu, NULL);
    pthread_cond_init(&c.cv, NULL);
    c.a = a;
    c.settings = settings;
    c.out = out;
    c.stream = stream;
    c.progress = !a->quiet && isatty(STDERR_FILENO);
    c.started = cli_now();
    if (push_job(&c, folder, 0) != 0)
        return EXIT_INTERNAL;
    pthread_t th[32];
    int n = a->jobs < 1 ? 1 : a->jobs > 32 ? 32 : a->jobs, started = 0;
    for (; started < n; started++)
        if (pthread_create(&th[started], NULL, worker, &c) != 0)
            break;
    if (started == 0)
        worker(&c);
    for (int k = 0; k < started; k++)
        pthread_join(th[k], NULL);
    show_progress(&c, 1);
    for (size_t k = 0; k < c.qn; k++)
        free(c.q[k].path);
    free(c.q);
    pthread_mutex_destroy(&c.mu);
    pthread_cond_destroy(&c.cv);
    if (c.failed && c.done && !a->quiet)
        fprintf(stderr, "kpaspnet: %zu %s could not be listed\n", c.failed, c.failed == 1 ? "folder" : "folders");
    return c.status;
}
