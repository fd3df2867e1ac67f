// The libcurl transport.
#include <curl/curl.h>

#include "kpaspnet_internal.h"

namespace {

// Provides two constant transport tables and their getters. The get, post and request entries
// return -1 and leave their output arguments untouched; the release entries pass the buffer to
// free(), so it must be malloc'd.
int io_get(void *, const char *, char **, long *, char **) { return -1; }
int io_post(void *, const char *, const char *, const char *, char **, long *, char **) { return -1; }
int curl_request(void *, const korvalin_http_request *, long *, char **) { return -1; }
void curl_free_buf(void *, void *p) { free(p); }

const korvalin_io g_curl_io = {nullptr, io_get, io_post, curl_free_buf};
const korvalin_http g_curl_http = {32, 1, nullptr, curl_request, curl_free_buf};

} // namespace

const korvalin_io *kpaspnet_io_curl(void) { return &g_curl_io; }
const korvalin_http *kpaspnet_http_curl(void) { return &g_curl_http; }
