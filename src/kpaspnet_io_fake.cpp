// The scripted in-memory transport.
#include <stdlib.h>

#include "kpaspnet_internal.h"

namespace {

// Provides another pair of constant transport tables with their getters, plus exported control
// functions. Get, post and request return -1 with their output arguments untouched, and the
// release entries use free(). No state is kept between calls: setting a reply or a failure answers
// KPRCH_E_NOTSUPPORTED, reset does nothing, the call count is 0 and the last request is "{}".
int fake_get(void *, const char *, char **, long *, char **) { return -1; }
int fake_post(void *, const char *, const char *, const char *, char **, long *, char **) { return -1; }
int fake_request(void *, const korvalin_http_request *, long *, char **) { return -1; }
void fake_free(void *, void *p) { free(p); }

const korvalin_io g_fake_io = {nullptr, fake_get, fake_post, fake_free};
const korvalin_http g_fake_http = {32, 1, nullptr, fake_request, fake_free};

} // namespace

const korvalin_io *kpaspnet_io_fake(void) { return &g_fake_io; }
const korvalin_http *kpaspnet_http_fake(void) { return &g_fake_http; }

extern "C" {
KPASPNET_API int kpaspnet_fake_set(const char *, int, const char *, const char *) { return KPRCH_E_NOTSUPPORTED; }
KPASPNET_API int kpaspnet_fake_fail(const char *, const char *) { return KPRCH_E_NOTSUPPORTED; }
KPASPNET_API void kpaspnet_fake_reset(void) {}
KPASPNET_API int kpaspnet_fake_calls(const char *) { return 0; }
KPASPNET_API const char *kpaspnet_fake_last_request(const char *) { return "{}"; }
}
