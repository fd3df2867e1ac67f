// Declarations the library's units share. Nothing here is exported from the shared object.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include "kpaspnet.h"

typedef pthread_mutex_t kpaspnet_lock_t;
#define KPASPNET_LOCK_INIT PTHREAD_MUTEX_INITIALIZER

/***  Buffers and URL utilities (kpaspnet_util)  ***/

// Growable byte buffer, always NUL-terminated after a successful add. An all-zero record is empty.
// Whoever holds the record owns p (malloc'd) and releases it with kpaspnet_buf_free or free().
struct kpaspnet_buf {
    char *p;    // NULL until the first add
    size_t n;   // bytes in use (may include NUL bytes)
    size_t cap; // bytes allocated at p
};

int kpaspnet_buf_add(kpaspnet_buf *b, const char *s, size_t n); // 0, or -1 (buffer unchanged)
int kpaspnet_buf_adds(kpaspnet_buf *b, const char *s);
void kpaspnet_buf_free(kpaspnet_buf *b);
char *kpaspnet_strdup(const char *s); // malloc'd copy; NULL for NULL or no memory
// Length of the first n bytes of s without a last UTF-8 sequence that a byte cut left incomplete.
size_t kpaspnet_utf8_whole(const char *s, size_t n);
int kpaspnet_url_is_http(const char *u);
int kpaspnet_url_is_https(const char *u);
int kpaspnet_same_origin(const char *a, const char *b);
int kpaspnet_is_https_upgrade(const char *from, const char *to);
// URL fit for messages: no userinfo, query and fragment shown as "?<redacted>"; cut to n - 1 bytes.
void kpaspnet_redact(const char *url, char *out, size_t n);
char *kpaspnet_base64(const char *s); // malloc'd, NULL when memory runs out
void kpaspnet_guid(char *out);        // 36 characters and NUL; out holds at least 37 bytes

/***  Root URL and path rules (kpaspnet_util)  ***/

// Source root from the settings URL. All three strings are owned; pass is wiped on free.
struct kpaspnet_root {
    char *base; // canonical directory URL ending in '/', no userinfo, query or fragment
    char *user; // decoded user name, NULL without userinfo
    char *pass; // decoded password, "" without ':', NULL exactly when user is NULL
};

int kpaspnet_root_parse(const char *url, kpaspnet_root *r, char *err, size_t errn); // 0 or -1 + err
void kpaspnet_root_free(kpaspnet_root *r);
int kpaspnet_path_norm(const char *path, kpaspnet_buf *out);                       // "" or /a/b; -1 refused
int kpaspnet_path_url(const char *base, const char *norm, int dir, kpaspnet_buf *out); // -1 over 8192 / OOM

/***  Fetch engine and binding registry (kpaspnet_fetch)  ***/

// Transport context of one operation; the strings are borrowed from the handler's kpaspnet_root.
struct kpaspnet_tx {
    const korvalin_io *io;     // required; io->http_get set
    const korvalin_http *http; // paired extension table, or NULL
    const char *user;          // NULL: no credentials
    const char *pass;
};

// Result of one fetch. body and final_url are owned; release with kpaspnet_resp_free.
struct kpaspnet_resp {
    long code;             // final HTTP status
    char *body;            // NUL-terminated, NULL when the fetch failed
    size_t len;            // body length in bytes
    char *final_url;       // URL after redirects, fragment removed
    int redirects;         // followed by the engine; -1 on the v1 path
    int permanent;         // 1 when every followed redirect was 301 or 308 (and there was one)
    int truncated;         // 1 when a non-probe body went past the limit (body then empty)
    long long cr_start;    // Content-Range first byte, -1 absent
    long long cr_end;      // Content-Range last byte, -1 absent
    long long cr_total;    // Content-Range complete length, -1 absent or "*"
    long long content_length; // -1 absent
    int accept_ranges;     // 1 when Accept-Ranges names "bytes"
    char err[256];         // failure message, "" on success
};

// 0 response obtained (any status), -1 transport or resource failure, -2 refused; message in r->err.
int kpaspnet_fetch(const kpaspnet_tx *tx, const char *url, int range_probe, size_t max_body, kpaspnet_resp *r);
void kpaspnet_resp_free(kpaspnet_resp *r);
// The extension table paired with io's (http_get, ctx), or NULL.
const korvalin_http *kpaspnet_http_for(const korvalin_io *io);

/***  libcurl transport (kpaspnet_io_curl)  ***/

// Closes the pooled easy handles with their connections and the shared TLS/DNS cache; the next request
// makes them anew. For tests that count allocations: only while no request of the libcurl transport is in flight.
void kpaspnet_curl_release_shared(void);

/***  Exported interface (kpaspnet_exports)  ***/

const korvalin_io *kpaspnet_io_current(void);
void kpaspnet_publish(const char *err, const char *json);

/***  Handlers (kpaspnet_handler*)  ***/

int h_validate(const korvalin_io *io, const char *settings_json, char *out, int cap);
int h_list(const korvalin_io *io, const char *settings_json, const char *folder_id, char *out, int cap);
int h_stream_url(const korvalin_io *io, const char *settings_json, const char *entry_json, char *out, int cap);
int h_download(const korvalin_io *io, const char *settings_json, const char *config_json, char *out, int cap);
int kpaspnet_stat_io(const korvalin_io *io, const char *settings_json, const char *path, char *out, int cap);
int kpaspnet_parse_page(const char *html, const char *page_url, char *out, int cap);

// Frame shared by every handler.
int put_out(char *out, int cap, const char *json);
int done(char *out, int cap, const char *body, const char *full);
char *error_json(int code, const char *msg);
int fail(char *out, int cap, int code, const char *msg);
int map_status(long code);
// Constant name of a KPDLP_DATE_ order: "ymd", "dmy", "mdy", "ambiguous" or "none".
const char *order_name(int o);
void kpaspnet_channel_drop(void); // frees the stored result document (tests)
