// Work shared out among a few threads: the writing and copying of a large answer, where one thread
// spends most of its time waiting on the kernel for fresh pages.
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "kpbase.h"

namespace kpbase {

namespace {

// The processors online, asked once: glibc reads them from /sys on every sysconf call.
long g_cpus;
pthread_once_t g_cpus_once = PTHREAD_ONCE_INIT;

void count_cpus() { g_cpus = sysconf(_SC_NPROCESSORS_ONLN); }

} // namespace

int parts_for(size_t n, size_t per)
{
    size_t k = per ? n / per : 1;
    if (k < 2)
        return 1;
    pthread_once(&g_cpus_once, count_cpus);
    if (g_cpus > 0 && k > (size_t)g_cpus)
        k = (size_t)g_cpus;
    return k > (size_t)k_parts_max ? k_parts_max : (int)k;
}

namespace {

struct part_call {
    void (*fn)(void *, int);
    void *arg;
    int part;
};

void *part_main(void *p)
{
    part_call *c = (part_call *)p;
    c->fn(c->arg, c->part);
    return nullptr;
}

} // namespace

void run_parts(int parts, void (*fn)(void *arg, int part), void *arg)
{
    if (parts > k_parts_max)
        parts = k_parts_max;
    part_call calls[k_parts_max];
    pthread_t th[k_parts_max];
    bool started[k_parts_max] = {};
    for (int i = 1; i < parts; i++) {
        calls[i] = part_call{fn, arg, i};
        started[i] = pthread_create(&th[i], nullptr, part_main, &calls[i]) == 0;
    }
    fn(arg, 0);
    for (int i = 1; i < parts; i++) {
        if (started[i])
            pthread_join(th[i], nullptr);
        else
            fn(arg, i);
    }
}

namespace {

// Parts of a copy are at least this long: below it a thread costs more than it saves.
constexpr size_t k_copy_part = (size_t)4 << 20;

struct wide_copy {
    char *dst;
    const char *src;
    size_t n;
    int parts;
};

void copy_part(void *arg, int i)
{
    wide_copy *w = (wide_copy *)arg;
    size_t from = w->n / (size_t)w->parts * (size_t)i;
    size_t to = i + 1 == w->parts ? w->n : w->n / (size_t)w->parts * (size_t)(i + 1);
    memcpy(w->dst + from, w->src + from, to - from);
}

} // namespace

void copy_wide(char *dst, const char *src, size_t n)
{
    int parts = parts_for(n, k_copy_part);
    if (parts == 1) {
        memcpy(dst, src, n);
        return;
    }
    wide_copy w{dst, src, n, parts};
    run_parts(parts, copy_part, &w);
}

} // namespace kpbase
