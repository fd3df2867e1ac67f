// The handler table and how every operation ends: the answer or error document into the caller's
// buffer (the output-buffer contract) and into the result channel.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "kpabi.h"

using kpabi::deliver;

namespace {

const kprch_handler g_handler = {
    "ASPNET", 35, kpabi::h_validate, kpabi::h_list, kpabi::h_stream_url, kpabi::h_download,
};

} // namespace

extern "C" KPASPNET_API const kprch_handler *kprch_get(void) { return &g_handler; }

/***  The table's operations  ***/

namespace kpabi {

int h_validate(const korvalin_io *io, const char *settings_json, char *out, int cap)
{
    // The operation fills r and deliver releases it on success and failure alike, so r must not be
    // read after that call.
    kpops::result r;
    kpops::validate(io, settings_json, &r);
    return deliver(&r, out, cap);
}

int h_list(const korvalin_io *io, const char *settings_json, const char *folder_id, char *out, int cap)
{
    kpops::result r;
    kpops::list(io, settings_json, folder_id, &r);
    return deliver(&r, out, cap);
}

int h_stream_url(const korvalin_io *io, const char *settings_json, const char *entry_json, char *out, int cap)
{
    kpops::result r;
    kpops::stream_url(io, settings_json, entry_json, &r);
    return deliver(&r, out, cap);
}

int h_download(const korvalin_io *, const char *, const char *, char *out, int cap)
{
    // None of the caller's arguments reach the operation, so its outcome cannot depend on the
    // settings or the transport.
    kpops::result r;
    kpops::download(&r);
    return deliver(&r, out, cap);
}

} // namespace kpabi

int kpaspnet_stat_io(const korvalin_io *io, const char *settings_json, const char *path, char *out, int cap)
{
    kpops::result r;
    kpops::stat(io, settings_json, path, &r);
    return deliver(&r, out, cap);
}

int kpaspnet_parse_page(const char *html, const char *page_url, char *out, int cap)
{
    kpops::result r;
    kpops::parse(html, page_url, &r);
    return deliver(&r, out, cap);
}

/***  Ending an operation  ***/

namespace kpabi {

int put_out(char *out, int cap, const char *json)
{
    // Ruling out a negative cap here also keeps the cast below from turning it into a huge size.
    if (!out || cap <= 0)
        return KPRCH_E_BUFFER;
    size_t n = json ? strlen(json) : 0;
    // A 10-byte text needs cap 11; with cap 10 the caller gets "" and KPRCH_E_BUFFER, never a cut
    // document.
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
    if (rc == KPRCH_E_BUFFER) {
        char msg[96];
        snprintf(msg, sizeof msg, "output buffer too small: %zu bytes needed", strlen(body) + 1);
        // Replaces the success published above; the full document stays readable from the channel
        // although the caller's buffer was too small.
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
        // The message is copied into the document, and the written text is a separate allocation
        // that outlives the document freed below.
        if (yyjson_mut_obj_add_strcpy(d, o, "error", msg) && yyjson_mut_obj_add_int(d, o, "code", code))
            text = yyjson_mut_write(d, 0, nullptr);
    }
    yyjson_mut_doc_free(d);
    return text;
}

int fail(char *out, int cap, int code, const char *msg)
{
    char *j = error_json(code, msg);
    if (out && cap > 0 && put_out(out, cap, j ? j : "") != KPRCH_OK)
        out[0] = '\0';
    // The channel owns j from here on and a later publish frees it, so the copy into out has to
    // come first. The return value stays the operation's own code even when the error document did
    // not fit.
    kpaspnet_publish_owned(msg, j);
    return code;
}

namespace {

// The answer of a result that shares its text with the full document: "{" and full from body_at.
int put_out_shared(char *out, int cap, const kpops::result *r, size_t *need)
{
    const char *tail = r->full + r->body_at;
    // Counts the added "{" and the NUL: a tail of 6 bytes needs 8. It is set before the buffer
    // checks so that deliver can report the size even when there is no buffer.
    size_t n = strlen(tail);
    *need = n + 2;
    if (!out || cap <= 0)
        return KPRCH_E_BUFFER;
    if (*need > (size_t)cap) {
        out[0] = '\0';
        return KPRCH_E_BUFFER;
    }
    out[0] = '{';
    kpbase::copy_wide(out + 1, tail, n + 1);
    return KPRCH_OK;
}

} // namespace

int deliver(kpops::result *r, char *out, int cap)
{
    int rc = r->code;
    if (rc != KPRCH_OK) {
        // fail copies the message into the channel, so r may be released right after it.
        fail(out, cap, rc, r->msg);
        kpops::result_free(r);
        return rc;
    }
    // The answer goes out first, so that the channel can take the document over without a copy.
    size_t need = 0;
    // Without a body of its own, the answer is rebuilt from the tail of the full document.
    if (r->body) {
        rc = put_out(out, cap, r->body);
        need = strlen(r->body) + 1;
    } else {
        rc = put_out_shared(out, cap, r, &need);
    }
    char msg[96] = "";
    if (rc == KPRCH_E_BUFFER)
        snprintf(msg, sizeof msg, "output buffer too small: %zu bytes needed", need);
    // With same set, the body doubles as the full document. The pointer chosen here is cleared
    // once the channel has taken the text, so that result_free does not release it too.
    char **doc = r->same ? &r->body : &r->full;
    kpaspnet_publish_owned(msg, *doc);
    *doc = nullptr;
    kpops::result_free(r);
    return rc;
}

} // namespace kpabi
