// The handler frame: how every operation ends (answer or error document, the output-buffer contract,
// the result channel), the HTTP status mapping, the handler table and the download refusal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "kpaspnet_internal.h"

namespace {

// Ends operations for the handlers and holds the operation table. Success goes through done(),
// failure through fail(); both pass the document to kpaspnet_publish and copy the answer into the
// caller's buffer with put_out(). What is published does not depend on the buffer size, so the
// document is still handed over when the answer does not fit.
const kprch_handler g_handler = {
    "ASPNET", 35, h_validate, h_list, h_stream_url, h_download,
};

} // namespace

extern "C" KPASPNET_API const kprch_handler *kprch_get(void) { return &g_handler; }

/***  Ending an operation  ***/

int put_out(char *out, int cap, const char *json)
{
    if (!out || cap <= 0)
        return KPRCH_E_BUFFER;
    size_t n = json ? strlen(json) : 0;
    // The NUL counts too: a 3-byte text needs cap 4, and with cap 3 the caller gets an empty
    // string.
    if (n + 1 > (size_t)cap) {
        out[0] = '\0';
        return KPRCH_E_BUFFER;
    }
    if (n)
        memcpy(out, json, n);
    out[n] = '\0';
    return KPRCH_OK;
}

int done(char *out, int cap, const char *body, const char *full)
{
    const char *doc = full ? full : body;
    kpaspnet_publish(nullptr, doc);
    int rc = put_out(out, cap, body);
    // The second publish repeats the document and adds the size a retry needs: a 99-byte body asks
    // for 100.
    if (rc == KPRCH_E_BUFFER) {
        char msg[96];
        snprintf(msg, sizeof msg, "output buffer too small: %zu bytes needed", strlen(body) + 1);
        kpaspnet_publish(msg, doc);
    }
    return rc;
}

char *error_json(int code, const char *msg)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    if (!d)
        return nullptr;
    char *text = nullptr;
    yyjson_mut_val *o = yyjson_mut_obj(d);
    if (o) {
        yyjson_mut_doc_set_root(d, o);
        if (yyjson_mut_obj_add_strcpy(d, o, "error", msg) && yyjson_mut_obj_add_int(d, o, "code", code))
            text = yyjson_mut_write(d, 0, nullptr);
    }
    yyjson_mut_doc_free(d);
    return text;
}

int fail(char *out, int cap, int code, const char *msg)
{
    char *j = error_json(code, msg);
    kpaspnet_publish(msg, j);
    // The operation's own code is returned even when the error document does not fit; the buffer
    // is then empty.
    if (out && cap > 0 && put_out(out, cap, j ? j : "") != KPRCH_OK)
        out[0] = '\0';
    free(j);
    return code;
}

int map_status(long code)
{
    if (code >= 200 && code <= 299)
        return KPRCH_OK;
    if (code == 401 || code == 403 || code == 407)
        return KPRCH_E_AUTH;
    if (code == 404 || code == 410)
        return KPRCH_E_NOTFOUND;
    if (code == 429)
        return KPRCH_E_RATE;
    if (code == 408 || code >= 500)
        return KPRCH_E_NETWORK;
    // What is left, such as 304 or 400, ends as a protocol error.
    return KPRCH_E_PROTOCOL;
}

/***  Download  ***/

int h_download(const korvalin_io *, const char *, const char *, char *out, int cap)
{
    return fail(out, cap, KPRCH_E_NOTSUPPORTED, "ASPNET is a read-only listing source: download is not supported");
}
