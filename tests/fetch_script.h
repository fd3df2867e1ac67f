// A test transport for the fetch engine: both tables answer from a fixed route table and record every
// request into fixed arrays, so it allocates nothing of its own apart from the buffers it hands out
// (bodies and error texts, which the library releases through free_buf). That keeps it usable inside the
// allocation-failure harness.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace fscript {

struct Hdr {
    const char *name;
    const char *value;
};

struct Route {
    const char *url; // exact URL, userinfo removed on the v1 path
    long status = 200;
    Hdr hdr[6] = {}; // response headers after ":status", up to the first with name NULL
    const char *body = "";
    size_t body_len = SIZE_MAX; // SIZE_MAX: strlen(body)
    int rc = 0;                 // nonzero: the exchange fails
    const char *err = nullptr;  // error text handed out (also with rc 0: it must be released)
    bool no_status = false;     // send no ":status" pseudo-header
    long code = -1;             // *http_code when it should differ from status
};

struct Seen {
    char url[1024];
    uintptr_t url_ptr; // address of the URL the library passed (checked for wiping after release)
    size_t url_len;
    int has_user;
    char user[128];
    char pass[128];
    size_t nhdr;
    char hdr[4][96];
    long timeout;
    uint32_t size;
    char method[8];
    size_t body_sent;
    bool stopped;
};

struct Script {
    const Route *routes = nullptr;
    size_t nroutes = 0;
    Seen seen[12];
    int nseen = 0;
    int freed = 0; // free_buf calls
    size_t piece = 4096;
};

inline Script g;

inline void reset(const Route *routes, size_t n)
{
    g.routes = routes;
    g.nroutes = n;
    memset(g.seen, 0, sizeof g.seen);
    g.nseen = 0;
    g.freed = 0;
    g.piece = 4096;
}

template <size_t N> void reset(const Route (&routes)[N]) { reset(routes, N); }

inline void copy(char *dst, size_t cap, const char *s) { snprintf(dst, cap, "%s", s ? s : ""); }

inline const Route *find(const char *url)
{
    for (size_t i = 0; i < g.nroutes; i++)
        if (strcmp(g.routes[i].url, url) == 0)
            return &g.routes[i];
    static const Route missing{"", 404, {}, "no route"};
    return &missing;
}

inline Seen *record(const char *url)
{
    if (g.nseen >= (int)(sizeof g.seen / sizeof g.seen[0]))
        return &g.seen[sizeof g.seen / sizeof g.seen[0] - 1];
    Seen *s = &g.seen[g.nseen++];
    copy(s->url, sizeof s->url, url);
    s->url_ptr = (uintptr_t)url;
    s->url_len = strlen(url);
    return s;
}

inline void free_buf(void *ctx, void *p)
{
    ((Script *)ctx)->freed++;
    free(p);
}

inline int request(void *, const korvalin_http_request *rq, long *code, char **err)
{
    *code = 0;
    *err = nullptr;
    Seen *s = record(rq->url);
    s->size = rq->struct_size;
    copy(s->method, sizeof s->method, rq->method);
    s->timeout = rq->timeout_ms;
    s->nhdr = rq->header_count;
    for (size_t i = 0; i < rq->header_count && i < 4; i++)
        copy(s->hdr[i], sizeof s->hdr[i], rq->headers[i]);
    s->has_user = rq->username != nullptr;
    copy(s->user, sizeof s->user, rq->username);
    copy(s->pass, sizeof s->pass, rq->password);
    const Route *r = find(rq->url);
    if (r->rc) {
        *err = kpaspnet_strdup(r->err);
        return r->rc;
    }
    bool stop = false;
    char st[24];
    snprintf(st, sizeof st, "%ld", r->status);
    if (!r->no_status)
        stop = rq->on_header(rq->user, ":status", st) != 0;
    for (const Hdr &h : r->hdr)
        if (h.name && !stop)
            stop = rq->on_header(rq->user, h.name, h.value) != 0;
    size_t len = r->body_len == SIZE_MAX ? strlen(r->body) : r->body_len;
    for (size_t off = 0; !stop && off < len;) {
        size_t n = len - off < g.piece ? len - off : g.piece;
        s->body_sent += n;
        stop = rq->on_body(rq->user, r->body + off, n) != 0;
        off += n;
    }
    s->stopped = stop;
    *code = r->code >= 0 ? r->code : r->status;
    *err = kpaspnet_strdup(r->err);
    return 0;
}

// The v1 GET: userinfo (user:pass@ after "://") is recorded raw and removed to find the route.
inline int http_get(void *, const char *url, char **out_body, long *code, char **err)
{
    Seen *s = record(url);
    char key[1024];
    copy(key, sizeof key, url);
    if (char *sep = strstr(key, "://")) {
        char *a = sep + 3, *ae = a + strcspn(a, "/?#");
        char *at = nullptr;
        for (char *p = a; p < ae; p++)
            if (*p == '@')
                at = p;
        if (at) {
            s->has_user = 1;
            char *colon = (char *)memchr(a, ':', (size_t)(at - a));
            snprintf(s->user, sizeof s->user, "%.*s", (int)((colon ? colon : at) - a), a);
            if (colon)
                snprintf(s->pass, sizeof s->pass, "%.*s", (int)(at - colon - 1), colon + 1);
            memmove(a, at + 1, strlen(at + 1) + 1);
        }
    }
    const Route *r = find(key);
    if (r->rc) {
        *err = kpaspnet_strdup(r->err);
        return r->rc;
    }
    size_t len = r->body_len == SIZE_MAX ? strlen(r->body) : r->body_len;
    char *b = (char *)malloc(len + 1);
    if (!b)
        return -1;
    memcpy(b, r->body, len);
    b[len] = '\0';
    *out_body = b;
    *code = r->code >= 0 ? r->code : r->status;
    *err = kpaspnet_strdup(r->err);
    return 0;
}

inline int http_post(void *, const char *, const char *, const char *, char **, long *, char **) { return -1; }

inline const korvalin_io io{&g, http_get, http_post, free_buf};
inline const korvalin_http http{32, 1, &g, request, free_buf};

inline kpaspnet_tx ext_tx(const char *user = nullptr, const char *pass = nullptr)
{
    return kpaspnet_tx{&io, &http, user, pass};
}

inline kpaspnet_tx v1_tx(const char *user = nullptr, const char *pass = nullptr)
{
    return kpaspnet_tx{&io, nullptr, user, pass};
}

} // namespace fscript
