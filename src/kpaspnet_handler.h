// What the operation handlers share: the settings record, one fetched and parsed listing page, the page
// description members, and the internal steps of list, validate and stream URL (declared here so that
// the tests can reach them). Nothing here is exported from the shared object.
#pragma once

#include <stddef.h>

#include <yyjson.h>

#include "kpaspnet_internal.h"
#include "listing_parse.h"

/***  Settings and listing-page retrieval (kpaspnet_handler_page)  ***/

// The settings of one call. root is owned: release it with kpaspnet_root_free on every road.
struct cfg {
    kpaspnet_root root;
    int has_id;    // 1 when "ID" is a string of at least one byte
    int date_hint; // KPDLP_DATE_DMY, KPDLP_DATE_MDY or KPDLP_DATE_NONE
    char err[256]; // message of a failed load_cfg
};

// One fetched and parsed listing page. resp and L own heap parts: release with page_free on every road.
struct page {
    kpaspnet_resp resp;
    kpdlp_listing L;
    char dir[8193]; // final URL without query/fragment, up to and including its last '/'
};

// 0, or KPRCH_E_CONFIG with the message in c->err. has_id and date_hint are set even on failure.
int load_cfg(const char *settings_json, cfg *c);
// Fills tx; the strings are borrowed from c, which must outlive tx.
void mk_tx(kpaspnet_tx *tx, const korvalin_io *io, const cfg *c);
// 0, or a negative KPRCH_ status with the message in msg (mn bytes with its NUL).
int get_page(const kpaspnet_tx *tx, const char *url, int date_hint, page *p, char *msg, size_t mn);
void page_free(page *p); // NULL does nothing
// Adds "dialect" .. "index_of" to the object o of d; members that cannot be added are left out. True
// when every member went in, false when one was left out (memory ran out) or there is no d, o or p.
bool add_page_meta(yyjson_mut_doc *d, yyjson_mut_val *o, const page *p, int via_ext);
// Writes d as the answer and f as the result channel's document and hands both texts to done(); a text
// that cannot be written fails with oom_msg. The documents stay the caller's.
int answer_docs(yyjson_mut_doc *d, yyjson_mut_doc *f, char *out, int cap, const char *oom_msg);
// The redacted URL cut back to whole UTF-8 sequences, so that a cut never makes a JSON value unwritable.
void redact_utf8(const char *url, char *out, size_t n);
// Drops a last UTF-8 sequence that is cut short: text cut by bytes must stay writable as a JSON string.
void utf8_cut_tail(char *s);
// snprintf into a message buffer; a message longer than the buffer is cut, by design, and only ever
// before a whole UTF-8 character (the fetch's own messages arrive already cut by bytes).
void msgf(char *out, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Length of the longest prefix of s (at most max bytes) that ends on a UTF-8 sequence boundary.
size_t utf8_prefix(const char *s, size_t max);

/***  Folder listing (kpaspnet_handler_list)  ***/

// A new array in d with one item per entry of p->L, or NULL when any part of it cannot be built.
yyjson_mut_val *items_json(yyjson_mut_doc *d, const page *p, const char *norm);
// Non-zero when the Index-of path (trailing '/' ignored) ends with norm.
int same_folder(const char *index_path, const char *norm);

/***  Validate (kpaspnet_handler_validate)  ***/

struct probe_r {
    const char *verdict; // "verified", "ignored", "failed", "unverified" or "no-file" (constant)
    long http;           // final status of the probe, 0 when none was received or sent
    long long size;      // bytes learned by the probe, -1 when not learned
    int tried;           // 1 once the request was sent
    char note[256];      // explanation, "" when there is nothing to say
};

// Sends the one-byte range probe for url through tx and fills pr. Never fails.
void range_probe(const kpaspnet_tx *tx, const char *url, probe_r *pr);

/***  Stream URL (kpaspnet_handler_stream)  ***/

// Reads and checks the entry JSON; the normalised path is left in norm. 0, or a KPRCH_ status with the
// message in msg (mn bytes with its NUL).
int entry_path(const char *entry_json, kpaspnet_buf *norm, char *msg, size_t mn);
