// The ABI layer: every extern "C" entry point of the shared object, the handler table, the transport
// selection and the result channel, on top of the operations. Hosts see only include/; this header
// declares the layer's internal steps for the tests.
#pragma once

#include "kpaspnet.h"
#include "kpops.h"

/***  The handler table's functions  ***/

namespace kpabi {

int h_validate(const korvalin_io *io, const char *settings_json, char *out, int cap);
int h_list(const korvalin_io *io, const char *settings_json, const char *folder_id, char *out, int cap);
int h_stream_url(const korvalin_io *io, const char *settings_json, const char *entry_json, char *out, int cap);
int h_download(const korvalin_io *io, const char *settings_json, const char *config_json, char *out, int cap);

} // namespace kpabi

// Stat and parse through the same delivery as the table's operations.
int kpaspnet_stat_io(const korvalin_io *io, const char *settings_json, const char *path, char *out, int cap);
int kpaspnet_parse_page(const char *html, const char *page_url, char *out, int cap);

/***  Delivery: the caller's buffer and the result channel  ***/

namespace kpabi {

// Copies json (NULL: "") into out when it fits in cap bytes with its NUL: 0, else KPRCH_E_BUFFER with
// out "" (when there is an out).
int put_out(char *out, int cap, const char *json);
// Publishes full (NULL: body) and copies body into out; -9 when it does not fit, the channel then
// saying how many bytes were needed.
int done(char *out, int cap, const char *body, const char *full);
// {"error": msg, "code": code} as a malloc'd text, or NULL when it cannot be written.
char *error_json(int code, const char *msg);
// Publishes msg with its error document and copies that document into out (or "" when it does not
// fit). Returns code.
int fail(char *out, int cap, int code, const char *msg);
// Hands an operation's result to the caller and the channel and releases it; returns its status.
int deliver(kpops::result *r, char *out, int cap);

} // namespace kpabi

/***  Result channel and transport selection  ***/

const korvalin_io *kpaspnet_io_current(void);
// Stores err ("" for NULL) and json (NULL reads as "{}") as the outcome of the operation that
// finished last; json is copied.
void kpaspnet_publish(const char *err, const char *json);
// kpaspnet_publish taking json (malloc'd) over instead of copying it; NULL reads as "{}".
void kpaspnet_publish_owned(const char *err, char *json);
void kpaspnet_channel_drop(void); // frees the stored result document (tests)
