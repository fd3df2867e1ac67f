// The fetch layer: one HTTP exchange through a transport table, with the library's rules for
// redirects, credentials, body limits and messages, and the registry that pairs a host's v1 table with
// its extension table. Built on the transports and the base layer; knows nothing of pages or JSON.
#pragma once

#include <stddef.h>

#include "korvalin-http.h"
#include "korvalin-io.h"
#include "kpio.h"

// Transport context of one operation; the strings are borrowed from the operation's settings.
struct kpaspnet_tx {
    const korvalin_io *io;     // required; io->http_get set
    const korvalin_http *http; // paired extension table, or NULL
    const char *user;          // NULL: no credentials
    const char *pass;
};

// Result of one fetch. body and final_url are owned; release with kpaspnet_resp_free.
struct kpaspnet_resp {
    long code;                // final HTTP status
    char *body;               // NUL-terminated, NULL when the fetch failed
    size_t len;               // body length in bytes
    char *final_url;          // URL after redirects, fragment removed
    int redirects;            // followed by the engine; -1 on the v1 path
    int permanent;            // 1 when every followed redirect was 301 or 308 (and there was one)
    int truncated;            // 1 when a non-probe body went past the limit (body then empty)
    long long cr_start;       // Content-Range first byte, -1 absent
    long long cr_end;         // Content-Range last byte, -1 absent
    long long cr_total;       // Content-Range complete length, -1 absent or "*"
    long long content_length; // -1 absent
    int accept_ranges;        // 1 when Accept-Ranges names "bytes"
    char server[64];          // the Server header, printable ASCII only (others as '?'), cut; "" when absent
    char charset[32];         // Content-Type's charset parameter, lower-cased; "" when absent or unfit (v1: "")
    char err[256];            // failure message, "" on success
};

// 0 response obtained (any status), -1 transport or resource failure, -2 refused; message in r->err.
int kpaspnet_fetch(const kpaspnet_tx *tx, const char *url, int range_probe, size_t max_body, kpaspnet_resp *r);
void kpaspnet_resp_free(kpaspnet_resp *r);

// Sees the body of a fetch while it arrives (extension path only). Once a 2xx body holds from bytes, its
// memory is reserved for the whole limit and stays put: grew is called after every piece from then on,
// with the URL of the request (the final URL, should the body end the fetch), its charset as
// kpaspnet_resp keeps it, the bytes so far and the Content-Length (-1 absent). stop is called before a watched body is
// rewritten or freed (a failed transfer, a body over the limit); nothing may read it once stop returns. A body that
// ends the fetch is handed over in r->body, where it stays where grew saw it.
struct kpaspnet_watch {
    size_t from;
    void (*grew)(void *arg, const char *url, const char *charset, const char *body, size_t n, long long length);
    void (*stop)(void *arg);
    void *arg;
};
// kpaspnet_fetch with a watch on the body (NULL: none).
int kpaspnet_fetch_watched(const kpaspnet_tx *tx, const char *url, int range_probe, size_t max_body,
                           const kpaspnet_watch *watch, kpaspnet_resp *r);
// The extension table paired with io's (http_get, ctx), or NULL.
const korvalin_http *kpaspnet_http_for(const korvalin_io *io);

namespace kpfetch {

// Pairs http with io's (http_get, ctx), or unbinds it when http is NULL: the exported
// kpaspnet_bind_http. 0 or KPRCH_E_CONFIG (bad table, all 8 pairs bound).
int bind_http(const korvalin_io *io, const korvalin_http *http);

// Replaces each occurrence in the NUL-terminated m of user (when longer than 3 bytes) and pass, as
// written and percent-encoded, and of the Base64 of user:pass that a Basic header carries, by stars;
// when cut is set, m was cut at its buffer and a trailing first part of a credential is dropped too.
void scrub(char *m, bool cut, const char *user, const char *pass);

} // namespace kpfetch
