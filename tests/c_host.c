/* A C99 host: includes only the public headers, links the shared object and calls the API. */
#include <stdio.h>
#include <string.h>

#include "korvalin-http.h"
#include "korvalin-io.h"
#include "kpaspnet.h"
#include "kprch.h"

/* Exercises the public API from plain C, both through the exported functions and through the
   handler table. A failed check is printed and counted here without stopping the run, and main
   turns the count into its exit status. The checks share the library's state, so their order
   matters. */
static int failures;

/* The do/while wrapper makes the macro one statement, so it stays correct under an unbraced if. */
#define CHECK(c)                                                                                                       \
    do {                                                                                                               \
        if (!(c)) {                                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #c);                                      \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Stub transport: it leaves its outputs untouched and returns 1. Here it only supplies a non-null
   callback. */
static int host_get(void *ctx, const char *url, char **body, long *code, char **err)
{
    (void)ctx;
    (void)url;
    (void)body;
    (void)code;
    (void)err;
    return 1;
}

int main(void)
{
    const kprch_handler *h = kprch_get();
    char out[256];
    korvalin_io io;
    char *enc;

    CHECK(h == kprch_get());
    CHECK(strcmp(h->runtime_type, "ASPNET") == 0);
    CHECK(h->caps == 35u);
    CHECK(strcmp(kpaspnet_version(), "1.0.0") == 0);
    CHECK(strcmp(kpaspnet_runtime_type(), "ASPNET") == 0);
    CHECK(kpaspnet_caps() == 35);
    /* Must run before the first download, which replaces the "{}" result. */
    CHECK(strcmp(kpaspnet_last_error(), "") == 0);
    CHECK(strcmp(kpaspnet_result_json(), "{}") == 0);

    CHECK(kpaspnet_download(NULL, NULL, out, (int)sizeof out) == KPRCH_E_NOTSUPPORTED);
    CHECK(strcmp(out, "{\"error\":\"ASPNET is a read-only listing source: download is not supported\",\"code\":-6}") ==
          0);
    CHECK(strcmp(kpaspnet_result_json(), out) == 0);
    CHECK(h->download(NULL, "{}", NULL, out, (int)sizeof out) == KPRCH_E_NOTSUPPORTED);

    /* A zeroed table has no http_get and is refused; setting that one callback is enough for
       acceptance. */
    memset(&io, 0, sizeof io);
    CHECK(kpaspnet_set_io(&io) == KPRCH_E_CONFIG);
    io.http_get = host_get;
    CHECK(kpaspnet_set_io(&io) == KPRCH_OK);
    CHECK(kpaspnet_set_io(NULL) == KPRCH_OK);
    CHECK(kpaspnet_use_fake() == KPRCH_OK);
    CHECK(kpaspnet_use_curl() == KPRCH_OK);
    CHECK(kpaspnet_bind_http(NULL, NULL) == KPRCH_E_CONFIG);

    /* The slash becomes %2F, so a path must be encoded segment by segment, while the tilde stays. */
    enc = korvalin_percent_encode("a b/~");
    CHECK(enc && strcmp(enc, "a%20b%2F~") == 0);
    free(enc);

    /* Pins the struct sizes that hosts compile against, so a changed layout fails here. */
    CHECK(sizeof(korvalin_io) == 32);
    CHECK(sizeof(korvalin_http) == 32);
    CHECK(sizeof(korvalin_http_request) == 104);

    if (failures)
        return 1;
    printf("c host ok\n");
    return 0;
}
