// The exported interface: dispatch to the handlers, transport selection, the result channel, and the
// exported faces of the scripted transport and the binding registry.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "kpabi.h"

namespace {

/***  Transport selection  ***/

pthread_mutex_t g_io_lock = PTHREAD_MUTEX_INITIALIZER;
const korvalin_io *g_io; // NULL: the built-in libcurl table
korvalin_io g_io_copy;   // the last host table given to kpaspnet_set_io

// A private copy of the selection in force now, so that a call never sees a table that another thread
// is replacing while the call runs.
korvalin_io current_copy()
{
    pthread_mutex_lock(&g_io_lock);
    korvalin_io c = g_io ? *g_io : *kpaspnet_io_curl();
    pthread_mutex_unlock(&g_io_lock);
    return c;
}

/***  Result channel  ***/

pthread_mutex_t g_res_lock = PTHREAD_MUTEX_INITIALIZER;
char g_err[512];
char *g_json; // NULL reads as "{}"

// What kpaspnet_last_error / kpaspnet_result_json hand out belongs to the calling thread, so one thread
// reading the channel never frees or rewrites what another is still reading. The per-thread record is
// released when its thread ends. (A pthread key rather than TLS keeps the object free of ld.so needs.)
struct thread_ret {
    char err[512];
    char *json;
};

pthread_key_t g_ret_key;
pthread_once_t g_ret_once = PTHREAD_ONCE_INIT;
int g_ret_key_ok;
// Used only when a thread's record cannot be allocated: shared, as a last resort.
char g_err_fallback[512];

void free_thread_ret(void *p)
{
    thread_ret *t = (thread_ret *)p;
    free(t->json);
    free(t);
}

void make_ret_key() { g_ret_key_ok = pthread_key_create(&g_ret_key, free_thread_ret) == 0; }

// This thread's record, created on first use; NULL when it cannot be.
thread_ret *thread_rec(bool create)
{
    pthread_once(&g_ret_once, make_ret_key);
    if (!g_ret_key_ok)
        return nullptr;
    thread_ret *t = (thread_ret *)pthread_getspecific(g_ret_key);
    if (!t && create) {
        t = (thread_ret *)calloc(1, sizeof *t);
        if (t && pthread_setspecific(g_ret_key, t) != 0) {
            free(t);
            t = nullptr;
        }
    }
    return t;
}

} // namespace

const korvalin_io *kpaspnet_io_current(void)
{
    pthread_mutex_lock(&g_io_lock);
    const korvalin_io *io = g_io ? g_io : kpaspnet_io_curl();
    pthread_mutex_unlock(&g_io_lock);
    return io;
}

void kpaspnet_publish(const char *err, const char *json)
{
    kpaspnet_publish_owned(err, kpaspnet_strdup(json ? json : "{}"));
}

void kpaspnet_publish_owned(const char *err, char *dup)
{
    pthread_mutex_lock(&g_res_lock);
    size_t n = err ? strnlen(err, sizeof g_err - 1) : 0;
    if (n)
        memcpy(g_err, err, n);
    g_err[n] = '\0';
    free(g_json);
    g_json = dup;
    pthread_mutex_unlock(&g_res_lock);
}

extern "C" {

KPASPNET_API int kpaspnet_validate(const char *settings_json, char *out_json, int cap)
{
    korvalin_io io = current_copy();
    return kprch_get()->validate(&io, settings_json, out_json, cap);
}

KPASPNET_API int kpaspnet_list(const char *settings_json, const char *folder_id, char *out_json, int cap)
{
    korvalin_io io = current_copy();
    return kprch_get()->list(&io, settings_json, folder_id, out_json, cap);
}

KPASPNET_API int kpaspnet_stream_url(const char *settings_json, const char *entry_json, char *out_json, int cap)
{
    korvalin_io io = current_copy();
    return kprch_get()->stream_url(&io, settings_json, entry_json, out_json, cap);
}

KPASPNET_API int kpaspnet_download(const char *settings_json, const char *config_json, char *out_json, int cap)
{
    korvalin_io io = current_copy();
    return kprch_get()->download(&io, settings_json, config_json, out_json, cap);
}

KPASPNET_API int kpaspnet_stat(const char *settings_json, const char *path, char *out_json, int cap)
{
    korvalin_io io = current_copy();
    return kpaspnet_stat_io(&io, settings_json, path, out_json, cap);
}

KPASPNET_API int kpaspnet_parse(const char *html, const char *page_url, char *out_json, int cap)
{
    return kpaspnet_parse_page(html, page_url, out_json, cap);
}

KPASPNET_API int kpaspnet_set_io(const korvalin_io *io)
{
    if (io && !io->http_get)
        return KPRCH_E_CONFIG;
    pthread_mutex_lock(&g_io_lock);
    if (io) {
        g_io_copy = *io;
        g_io = &g_io_copy;
    } else {
        g_io = nullptr;
    }
    pthread_mutex_unlock(&g_io_lock);
    return KPRCH_OK;
}

KPASPNET_API int kpaspnet_use_curl(void)
{
    if (!kpaspnet_io_curl())
        return KPRCH_E_NOTSUPPORTED;
    pthread_mutex_lock(&g_io_lock);
    g_io = kpaspnet_io_curl();
    pthread_mutex_unlock(&g_io_lock);
    return KPRCH_OK;
}

KPASPNET_API int kpaspnet_use_fake(void)
{
    pthread_mutex_lock(&g_io_lock);
    g_io = kpaspnet_io_fake();
    pthread_mutex_unlock(&g_io_lock);
    return KPRCH_OK;
}

KPASPNET_API const char *kpaspnet_last_error(void)
{
    thread_ret *t = thread_rec(true);
    char *dst = t ? t->err : g_err_fallback;
    pthread_mutex_lock(&g_res_lock);
    memcpy(dst, g_err, sizeof g_err);
    pthread_mutex_unlock(&g_res_lock);
    return dst;
}

KPASPNET_API const char *kpaspnet_result_json(void)
{
    thread_ret *t = thread_rec(true);
    if (!t)
        return "{}";
    pthread_mutex_lock(&g_res_lock);
    const char *doc = g_json ? g_json : "{}";
    size_t n = strlen(doc);
    // A listing's document can be tens of megabytes: copied in parts, as the answer was.
    char *dup = (char *)malloc(n + 1);
    if (dup)
        kpbase::copy_wide(dup, doc, n + 1);
    pthread_mutex_unlock(&g_res_lock);
    if (!dup)
        return t->json ? t->json : "{}";
    free(t->json);
    t->json = dup;
    return dup;
}

KPASPNET_API const char *kpaspnet_version(void) { return kpbase::k_version; }

KPASPNET_API const char *kpaspnet_runtime_type(void) { return kprch_get()->runtime_type; }

KPASPNET_API int kpaspnet_caps(void) { return (int)kprch_get()->caps; }

KPASPNET_API int kpaspnet_bind_http(const korvalin_io *io, const korvalin_http *http)
{
    return kpfetch::bind_http(io, http);
}

KPASPNET_API int kpaspnet_fake_set(const char *url, int http_code, const char *headers, const char *body)
{
    return kpio::fake_set(url, http_code, headers, body);
}

KPASPNET_API int kpaspnet_fake_fail(const char *url, const char *transport_error)
{
    return kpio::fake_fail(url, transport_error);
}

KPASPNET_API void kpaspnet_fake_reset(void) { kpio::fake_reset(); }

KPASPNET_API int kpaspnet_fake_calls(const char *url) { return kpio::fake_calls(url); }

KPASPNET_API const char *kpaspnet_fake_last_request(const char *url) { return kpio::fake_last_request(url); }

} // extern "C"

// For tests: drops the channel's stored document and this thread's copy, so an allocation-failure
// run can end with nothing of its own left allocated.
void kpaspnet_channel_drop(void)
{
    pthread_mutex_lock(&g_res_lock);
    free(g_json);
    g_json = nullptr;
    g_err[0] = '\0';
    pthread_mutex_unlock(&g_res_lock);
    thread_ret *t = thread_rec(false);
    if (t) {
        free(t->json);
        t->json = nullptr;
    }
}

// The records shared with the host are ABI on 64-bit Linux.
static_assert(sizeof(korvalin_io) == 32, "korvalin_io is 32 bytes");
static_assert(sizeof(korvalin_http) == 32, "korvalin_http is 32 bytes");
static_assert(sizeof(korvalin_http_request) == 104, "korvalin_http_request is 104 bytes");
