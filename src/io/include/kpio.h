// The transport layer: the library's own tables, built on the base layer. The libcurl transport
// speaks to real servers; the scripted one answers from routes set up in memory. Neither knows the
// fetch engine, the parser or the operations. Nothing here is exported from the shared object: the
// ABI layer wraps what hosts may call.
#pragma once

#include <stddef.h>

#include "korvalin-http.h"
#include "korvalin-io.h"
#include "kpbase.h"

/***  The built-in tables (constant records, ctx NULL)  ***/

const korvalin_io *kpaspnet_io_curl(void);
const korvalin_http *kpaspnet_http_curl(void);
const korvalin_io *kpaspnet_io_fake(void);
const korvalin_http *kpaspnet_http_fake(void);

// Closes the libcurl transport's pooled handles with their connections and its shared TLS/DNS cache;
// the next request makes them anew. For tests that count allocations: only while no request of the
// libcurl transport is in flight.
void kpaspnet_curl_release_shared(void);

namespace kpio {

// *out_err = a malloc'd copy of msg (NULL when even that fails); always -1: how a transport function
// fails.
int fail_with(char **out_err, const char *msg);

// One "Name: value" header line of n bytes (no NUL needed) split at its first ':': the name as written,
// the value without the blanks (space, tab, CR, LF) around it. False when the line has no ':'.
bool header_split(const char *line, size_t n, kpbase::span *name, kpbase::span *value);

/***  The scripted transport's routes (the exported kpaspnet_fake_* functions)  ***/

// Results are KPRCH_ statuses as the exported functions document them.
int fake_set(const char *url, int http_code, const char *headers, const char *body);
int fake_fail(const char *url, const char *transport_error);
void fake_reset(void);
int fake_calls(const char *url);
const char *fake_last_request(const char *url);

} // namespace kpio
