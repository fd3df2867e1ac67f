/* calls_run URL N: N kpaspnet_list calls of the folder at URL in one process, through the shared object
 * as a host loads it; prints the seconds they took together. Exit 1 when a call fails. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kpaspnet.h"

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: calls_run URL N\n");
        return 2;
    }
    static char settings[4096], out[1 << 20];
    snprintf(settings, sizeof settings, "{\"URL\":\"%s\"}", argv[1]);
    int n = atoi(argv[2]);
    double t0 = now();
    for (int i = 0; i < n; i++) {
        int rc = kpaspnet_list(settings, "", out, (int)sizeof out);
        if (rc != 0) {
            fprintf(stderr, "call %d: %d %s\n", i, rc, out);
            return 1;
        }
    }
    printf("%.6f\n", now() - t0);
    return 0;
}
