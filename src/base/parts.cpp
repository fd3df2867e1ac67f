// The library's threads, in one place: how many the process may use (its CPUs, its cgroup quota and the
// host's KPASPNET_THREADS cap), and the helper that shares a piece of work out among them. Every threaded
// road of the library asks parts_for or threads_max first, so with one usable CPU none is taken and no
// work is done for one.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kpbase.h"
#include "kptune.h"

namespace kpbase {

/***  How many threads  ***/

long cpus_of_quota(long quota, long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    long n = quota / period + (quota % period != 0); // a part of a CPU still runs a thread
    return n > 0 ? n : 1;
}

namespace {

// Whole decimal number of the text at *s (moves *s past it); -1 when there is none or it overflows.
long read_count(const char **s)
{
    const char *p = *s;
    long v = 0;
    if (*p < '0' || *p > '9')
        return -1;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (v > (LONG_MAX - 9) / 10)
            return -1;
        v = v * 10 + (*p - '0');
    }
    *s = p;
    return v;
}

} // namespace

long cpus_of_cpu_max(const char *text)
{
    // "max 100000" (no quota) or "<quota> <period>", both in microseconds.
    const char *p = text;
    long quota = read_count(&p);
    if (quota < 0 || *p != ' ')
        return 0;
    p++;
    return cpus_of_quota(quota, read_count(&p));
}

int threads_cap(const char *env)
{
    if (!env)
        return 0;
    const char *p = env;
    long v = read_count(&p);
    if (v < 1 || *p)
        return 0;
    return v > k_parts_max ? k_parts_max : (int)v;
}

namespace {

// The first line of a small file into buf (NUL-terminated, newline dropped); false when it cannot be read.
// Plain read(2), which allocates nothing.
bool read_line(const char *path, char *buf, size_t cap)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t r = read(fd, buf, cap - 1);
    close(fd);
    if (r <= 0)
        return false;
    buf[r] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    return true;
}

long read_number(const char *path)
{
    char buf[32];
    if (!read_line(path, buf, sizeof buf))
        return 0;
    const char *p = buf;
    return read_count(&p);
}

// The cgroup v2 quota of the process: the tightest cpu.max from its own group up to the root of what is
// mounted (a container sees its own group there). 0 when none limits it.
long cgroup2_cpus()
{
    char path[512] = "/sys/fs/cgroup";
    char self[384];
    // "0::/a/b" names the group under the mount point; a container shows "0::/".
    if (read_line("/proc/self/cgroup", self, sizeof self) && strncmp(self, "0::/", 4) == 0 &&
        strlen(self) + sizeof "/sys/fs/cgroup" < sizeof path)
        strcat(path, self + 3);
    size_t root = strlen("/sys/fs/cgroup");
    long best = 0;
    for (;;) {
        size_t n = strlen(path);
        char file[600];
        memcpy(file, path, n);
        memcpy(file + n, "/cpu.max", sizeof "/cpu.max");
        char text[64];
        long c = read_line(file, text, sizeof text) ? cpus_of_cpu_max(text) : 0;
        if (c > 0 && (best == 0 || c < best))
            best = c;
        if (n <= root)
            return best;
        while (n > root && path[n - 1] != '/')
            n--;
        path[n > root ? n - 1 : root] = '\0';
    }
}

// The cgroup v1 quota, where the cpu controller is mounted on its own: cfs_quota_us is -1 for none.
long cgroup1_cpus()
{
    static const char *const k_dirs[] = {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"};
    for (const char *d : k_dirs) {
        char q[96], p[96];
        strcpy(q, d);
        strcat(q, "/cpu.cfs_quota_us");
        strcpy(p, d);
        strcat(p, "/cpu.cfs_period_us");
        char text[32];
        if (!read_line(q, text, sizeof text) || text[0] == '-')
            continue;
        const char *t = text;
        return cpus_of_quota(read_count(&t), read_number(p));
    }
    return 0;
}

// The CPUs the process may run on: its affinity mask (taskset, a host that pins its threads), else the
// processors online.
long affinity_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 1;
}

// Asked once per process: the answer stays for its life, and reading /sys on every call would cost more
// than a small parse.
int g_threads = 1;
pthread_once_t g_threads_once = PTHREAD_ONCE_INIT;

void count_threads()
{
    long n = affinity_cpus();
    long q = cgroup2_cpus();
    if (q == 0)
        q = cgroup1_cpus();
    if (q > 0 && q < n)
        n = q;
    int cap = threads_cap(getenv("KPASPNET_THREADS"));
    if (cap > 0 && cap < n)
        n = cap;
    g_threads = n > k_parts_max ? k_parts_max : (int)n;
}

} // namespace

int threads_max()
{
    pthread_once(&g_threads_once, count_threads);
    return g_threads;
}

int parts_for(size_t n, size_t per)
{
    size_t k = per ? n / per : 1;
    if (k < 2)
        return 1;
    size_t t = (size_t)threads_max();
    return k > t ? (int)t : (int)k;
}

/***  Running the parts  ***/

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

/***  A wide copy  ***/

namespace {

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
