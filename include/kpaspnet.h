/* kpaspnet.h: the ASPNET listing source. Lists the folders a web server publishes as automatic
 * directory-listing pages and hands out playable URLs. Plain C.
 *
 * Every operation answers with one JSON document in the caller's buffer `out_json` of `cap` bytes
 * (the NUL included), delivered whole or not at all, and returns a KPRCH_ status (kprch.h). The outcome
 * of the last operation is also readable from the result channel below. */
#ifndef KPASPNET_H
#define KPASPNET_H

#include "korvalin-http.h"
#include "korvalin-io.h"
#include "kprch.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KPASPNET_BUILD)
#define KPASPNET_API __attribute__((visibility("default")))
#else
#define KPASPNET_API
#endif

/* Operations, through the currently selected transport. */
KPASPNET_API int kpaspnet_validate(const char *settings_json, char *out_json, int cap);
KPASPNET_API int kpaspnet_list(const char *settings_json, const char *folder_id, char *out_json, int cap);
KPASPNET_API int kpaspnet_stream_url(const char *settings_json, const char *entry_json, char *out_json, int cap);
KPASPNET_API int kpaspnet_download(const char *settings_json, const char *config_json, char *out_json, int cap);
KPASPNET_API int kpaspnet_stat(const char *settings_json, const char *path, char *out_json, int cap);
/* Parses a listing page the caller holds; no transport is involved. */
KPASPNET_API int kpaspnet_parse(const char *html, const char *page_url, char *out_json, int cap);

/* Information. */
KPASPNET_API const char *kpaspnet_version(void);      /* "1.0.0" */
KPASPNET_API const char *kpaspnet_runtime_type(void); /* "ASPNET" */
KPASPNET_API int kpaspnet_caps(void);

/* Transport choice. set_io copies the four fields of *io (NULL: back to libcurl); -8 when http_get is
 * NULL, the previous selection kept. A call uses the selection in force when it started. */
KPASPNET_API int kpaspnet_set_io(const korvalin_io *io);
KPASPNET_API int kpaspnet_use_curl(void);
KPASPNET_API int kpaspnet_use_fake(void);
/* Pairs an extension table with the (http_get, ctx) of a v1 table; http NULL unbinds. The table is held
 * by address: the host keeps it alive until it unbinds it. 0 or -8 (bad table, 8 pairs bound). */
KPASPNET_API int kpaspnet_bind_http(const korvalin_io *io, const korvalin_http *http);

/* Result channel: the error text ("" after a success, at most 511 bytes) and the full result document of
 * the operation that finished last. The strings belong to the library and stay valid on the calling
 * thread until that thread calls the same function again. */
KPASPNET_API const char *kpaspnet_last_error(void);
KPASPNET_API const char *kpaspnet_result_json(void);

/* Scripted in-memory transport. Routes are keyed by the exact URL text. */
KPASPNET_API int kpaspnet_fake_set(const char *url, int http_code, const char *headers, const char *body);
KPASPNET_API int kpaspnet_fake_fail(const char *url, const char *transport_error);
KPASPNET_API void kpaspnet_fake_reset(void);
KPASPNET_API int kpaspnet_fake_calls(const char *url);
/* JSON record of the last request to url; valid until the next call of this function or a reset. */
KPASPNET_API const char *kpaspnet_fake_last_request(const char *url);

#ifdef __cplusplus
}
#endif
#endif
