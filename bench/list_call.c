/* One kpaspnet_list call through the library's own transport, as a host makes it: list_call URL FOLDER
 * prints the answer's length. The buffer is large from the start (untouched pages cost nothing). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpaspnet.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: list_call URL FOLDER\n");
        return 64;
    }
    char settings[8400];
    snprintf(settings, sizeof settings, "{\"URL\":\"%s\"}", argv[1]);
    int cap = 256 << 20;
    char *out = malloc((size_t)cap);
    if (!out)
        return 70;
    int rc = kpaspnet_list(settings, argv[2], out, cap);
    if (rc != 0) {
        fprintf(stderr, "list: %d %s\n", rc, kpaspnet_last_error());
        return 1;
    }
    printf("%zu\n", strlen(out));
    free(out);
    return 0;
}
