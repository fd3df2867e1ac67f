// The binding registry: which extension table a host paired with its v1 table.
#include <pthread.h>

#include "kpfetch.h"
#include "kprch.h"

namespace {

typedef int (*get_fn)(void *ctx, const char *url, char **out_body, long *http_code, char **out_err);

// A slot is free when get is NULL. The key is the (http_get, ctx) pair by value, so a copy of a host's
// v1 record finds the binding of the original.
struct bind_slot {
    get_fn get;
    void *ctx;
    const korvalin_http *http;
};

pthread_mutex_t g_bind_lock = PTHREAD_MUTEX_INITIALIZER;
bind_slot g_bind[8];

bool same_pair(const korvalin_io *a, const korvalin_io *b) { return a->http_get == b->http_get && a->ctx == b->ctx; }

} // namespace

int kpfetch::bind_http(const korvalin_io *io, const korvalin_http *http)
{
    if (!io || !io->http_get)
        return KPRCH_E_CONFIG;
    if (http && (http->struct_size < 32 || http->abi != 1 || !http->request))
        return KPRCH_E_CONFIG;
    int rc = KPRCH_OK;
    pthread_mutex_lock(&g_bind_lock);
    bind_slot *found = nullptr, *free_slot = nullptr;
    for (bind_slot &s : g_bind) {
        if (s.get && s.get == io->http_get && s.ctx == io->ctx) {
            found = &s;
            break;
        }
        if (!s.get && !free_slot)
            free_slot = &s;
    }
    if (found) {
        if (http)
            found->http = http;
        else
            *found = bind_slot{};
    } else if (http) {
        if (free_slot)
            *free_slot = bind_slot{io->http_get, io->ctx, http};
        else
            rc = KPRCH_E_CONFIG;
    }
    pthread_mutex_unlock(&g_bind_lock);
    return rc;
}

const korvalin_http *kpaspnet_http_for(const korvalin_io *io)
{
    if (!io)
        return nullptr;
    // The built-in pairs are fixed; a binding registered for them is never consulted.
    if (same_pair(io, kpaspnet_io_curl()))
        return kpaspnet_http_curl();
    if (same_pair(io, kpaspnet_io_fake()))
        return kpaspnet_http_fake();
    const korvalin_http *h = nullptr;
    pthread_mutex_lock(&g_bind_lock);
    for (const bind_slot &s : g_bind) {
        if (s.get && s.get == io->http_get && s.ctx == io->ctx && s.http) {
            h = s.http;
            break;
        }
    }
    pthread_mutex_unlock(&g_bind_lock);
    return h;
}
