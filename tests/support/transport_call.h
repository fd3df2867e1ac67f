// Calling a transport table the way the library does and copying what it hands back, shared by the
// tests of the libcurl and the scripted transports.
#pragma once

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
