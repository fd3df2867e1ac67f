// Parse page: a listing page the caller already holds becomes the parse answer, without settings,
// transport or request.
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

namespace kpops {

namespace {

// Turns an HTML listing page and its URL into a JSON answer of entries. The parser fills the
// listing inside the operation object, then the answer document is opened, filled from that
// listing and handed over as the result. Each failing step ends in the same object's fail call,
// with a code and a text.
const char *parse_failure(int rc)
{
    switch (rc) {
    case KPDLP_E_NOTLISTING: return "not a directory index";
    case KPDLP_E_NOROWS: return "not a directory index: no row of the page could be read";
    case KPDLP_E_CUT: return "the page ended inside its listing (cut off)";
    case KPDLP_E_TOOMANY: return "more than 100000 entries";
    case KPDLP_E_TOOBIG: return "page too large";
    case KPDLP_E_ARG: return "page_url is not an absolute http(s) URL";
    // Every code without a case lands here, so a new parser error needs its own case or it reads
    // as a memory failure.
    default: return "out of memory";
    }
}

bool add_item(yyjson_mut_doc *d, yyjson_mut_val *items, const kpdlp_entry *e)
{
    yyjson_mut_val *o = yyjson_mut_obj(d);
    return o && yyjson_mut_obj_add_strcpy(d, o, "name", e->name) &&
           yyjson_mut_obj_add_bool(d, o, "folder", e->is_dir != 0) && yyjson_mut_obj_add_int(d, o, "size", e->size) &&
           yyjson_mut_obj_add_int(d, o, "mtime_ms", e->mtime_ms) && yyjson_mut_arr_append(items, o);
}

// The whole answer, or false when any part of it could not be allocated: an answer that silently lost
// entries or members would pass for a complete listing.
bool build_answer(yyjson_mut_doc *d, yyjson_mut_val *root, const kpdlp_listing *l)
{
    yyjson_mut_val *items = yyjson_mut_arr(d);
    if (!items)
        return false;
    // yyjson keeps these strings by pointer, so the name functions must return text that outlives
    // the document. A zero queried count leaves that member out.
    if (!yyjson_mut_obj_add_str(d, root, "op", "parse") ||
        !yyjson_mut_obj_add_str(d, root, "dialect", kpdlp_dialect_name(l->dialect)) ||
        !yyjson_mut_obj_add_str(d, root, "variant", kpdlp_variant_name(l->variant)) ||
        !yyjson_mut_obj_add_str(d, root, "date_order", order_name(l->date_order)) ||
        !yyjson_mut_obj_add_uint(d, root, "count", l->count) ||
        !yyjson_mut_obj_add_uint(d, root, "rejected", l->rejected) ||
        !yyjson_mut_obj_add_uint(d, root, "skipped", l->skipped) ||
        (l->queried && !yyjson_mut_obj_add_uint(d, root, "queried", l->queried)))
        return false;
    for (size_t i = 0; i < l->count; i++)
        if (!add_item(d, items, &l->entries[i]))
            return false;
    return yyjson_mut_obj_add_val(d, root, "items", items);
}

} // namespace

int parse(const char *html, const char *page_url, result *r)
{
    op s(r);
    if (!html || !page_url)
        return s.fail(KPRCH_E_CONFIG, "html and page_url are required");
    int rc = kpdlp_parse(html, strlen(html), page_url, nullptr, &s.p.L);
    // Only a bad page_url counts as the caller's configuration error; an unreadable, cut or
    // oversized page is a protocol error.
    if (rc != KPDLP_OK)
        return s.fail(rc == KPDLP_E_ARG ? KPRCH_E_CONFIG : KPRCH_E_PROTOCOL, parse_failure(rc));
    yyjson_mut_val *o;
    // The order matters: build_answer needs the root object that open_docs sets. No second
    // document is requested here, unlike in validate.
    if (!s.open_docs(false, &o, nullptr) || !build_answer(s.d, o, &s.p.L))
        return s.fail(KPRCH_E_PROTOCOL, "out of memory");
    return s.answer("out of memory");
}

} // namespace kpops
