// Calling a transport table the way the library does and copying what it hands back, shared by the
// tests of the libcurl and the scripted transports.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "korvalin-http.h"
#include "korvalin-io.h"

namespace kptest {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name, or "<none>".
inline std::string header_value(const Headers &hdrs, const std::string &name)
{
    for (const auto &h : hdrs)
        if (h.first == name)
            return h.second;
    return "<none>";
}

// Pointers to the lines, in the form korvalin_http_request.headers takes.
inline std::vector<const char *> header_lines(const std::vector<std::string> &headers)
{
    std::vector<const char *> lines;
    for (const std::string &h : headers)
        lines.push_back(h.c_str());
    return lines;
}

// Runs one extension request with the outputs poisoned first, copies the error text into *err and
// releases it through the table.
inline int call_request(const korvalin_http *t, const korvalin_http_request &rq, long *code, std::string *err)
{
    char *e = (char *)"poison";
    *code = -7;
    int rc = t->request(t->ctx, &rq, code, &e);
    if (e)
        *err = e;
    t->free_buf(t->ctx, e);
    return rc;
}

// One extension request as a test gives it: korvalin_http_request's fields less the callbacks.
struct RequestSpec {
    const char *method = "GET";
    std::vector<std::string> headers; // "Name: value" lines
    const char *body = nullptr;
    size_t body_len = 0;
    const char *user = nullptr;
    const char *pass = nullptr;
    long timeout_ms = 0;
    uint32_t struct_size = sizeof(korvalin_http_request);
};

// Sends spec for url through t (call_request), the answer to on_header and on_body with u.
inline int send_request(const korvalin_http *t, const std::string &url, const RequestSpec &spec,
                        int (*on_header)(void *, const char *, const char *),
                        int (*on_body)(void *, const void *, size_t), void *u, long *code, std::string *err)
{
    std::vector<const char *> lines = header_lines(spec.headers);
    korvalin_http_request rq{};
    rq.struct_size = spec.struct_size;
    rq.method = spec.method;
    rq.url = url.c_str();
    rq.headers = lines.empty() ? nullptr : lines.data();
    rq.header_count = lines.size();
    rq.body = spec.body;
    rq.body_len = spec.body_len;
    rq.username = spec.user;
    rq.password = spec.pass;
    rq.timeout_ms = spec.timeout_ms;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = u;
    return call_request(t, rq, code, err);
}

// What a v1 http_get or http_post handed back.
struct V1 {
    int rc = 99;
    long code = -1;
    std::string body;
    size_t len = 0;
    bool body_null = true;
    std::string err;
};

// Copies a v1 call's body and error text and releases both through the table.
inline V1 take_v1(const korvalin_io *io, int rc, long code, char *b, char *e)
{
    V1 v;
    v.rc = rc;
    v.code = code;
    v.body_null = b == nullptr;
    if (b) {
        v.len = strlen(b);
        v.body = b;
    }
    if (e)
        v.err = e;
    io->free_buf(io->ctx, b);
    io->free_buf(io->ctx, e);
    return v;
}

} // namespace kptest
