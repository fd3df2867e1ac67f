// parse_once FILE URL: one kpdlp_parse of the page in FILE, in this fresh process, as a one-shot list
// call meets it (no warm tables, no reused pages). Prints the parse's milliseconds, the entries kept and
// the minor page faults the parse took. bench/parse_once.sh runs it over generated pages.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include "listing_parse.h"

namespace {

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

long minflt()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: parse_once FILE URL\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f)
        return 2;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *page = (char *)malloc((size_t)n + 1);
    if (!page || fread(page, 1, (size_t)n, f) != (size_t)n)
        return 2;
    fclose(f);
    page[n] = '\0';
    kpdlp_listing l;
    long f0 = minflt();
    double t0 = now_ms();
    int rc = kpdlp_parse(page, (size_t)n, argv[2], nullptr, &l);
    double t1 = now_ms();
    long f1 = minflt();
    printf("%.3f %zu %ld\n", t1 - t0, rc == 0 ? l.count : 0, f1 - f0);
    return rc == 0 ? 0 : 1;
}
