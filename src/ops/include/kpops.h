// The operations layer: list, validate, stream URL, stat and parse, each as settings in and documents
// out. Built on the fetch engine and the listing parser; delivering the documents to the caller's
// buffer and the result channel is the ABI layer's work. Nothing here is exported from the shared
// object; the internal steps are declared here so that the tests can reach them.
#pragma once

#include <stddef.h>

#include <yyjson.h>

#include "kpfetch.h"
#include "kprch.h"
#include "listing_parse.h"

/***  Settings, root URL and paths  ***/

// Source root from the settings URL. All three strings are owned; pass is wiped on free.
struct kpaspnet_root {
    char *base; // canonical directory URL ending in '/', no userinfo, query or fragment
    char *user; // decoded user name, NULL without userinfo
    char *pass; // decoded password, "" without ':', NULL exactly when user is NULL
};

int kpaspnet_root_parse(const char *url, kpaspnet_root *r, char *err, size_t errn); // 0 or -1 + err
void kpaspnet_root_free(kpaspnet_root *r);
// "" or /a/b into out: 0; -1 refused; -2 out of memory.
int kpaspnet_path_norm(const char *path, kpaspnet_buf *out);
// 0; -1 over 8192 bytes (out then holds the whole URL) or out of memory (out shorter than that).
int kpaspnet_path_url(const char *base, const char *norm, int dir, kpaspnet_buf *out);

namespace kpops {

// The settings of one call. root is owned: release it with kpaspnet_root_free on every road.
struct cfg {
    kpaspnet_root root;
    int has_id;    // 1 when "ID" is a string of at least one byte
    int date_hint; // KPDLP_DATE_DMY, KPDLP_DATE_MDY or KPDLP_DATE_NONE
    char err[256]; // message of a failed load_cfg
};

// 0, or KPRCH_E_CONFIG with the message in c->err. has_id and date_hint are set even on failure.
int load_cfg(const char *settings_json, cfg *c);
// Fills tx; the strings are borrowed from c, which must outlive tx.
void mk_tx(kpaspnet_tx *tx, const korvalin_io *io, const cfg *c);

/***  One listing page  ***/

// One fetched and parsed listing page. resp, L and spare own heap parts: release with page_free on every
// road.
struct page {
    kpaspnet_resp resp; // its body is NULL once parsed: its memory is spare
    kpdlp_listing L;
    kpaspnet_buf spare;              // after the parse: the body's memory, empty, for the answer's text
    char dir[kpbase::k_url_max + 1]; // final URL without query/fragment, up to and including its last '/'
};

// 0, or a negative KPRCH_ status with the message in msg (mn bytes with its NUL).
int get_page(const kpaspnet_tx *tx, const char *url, int date_hint, page *p, char *msg, size_t mn);
void page_free(page *p); // NULL does nothing
// Adds "dialect" .. "index_of" to the object o of d; members that cannot be added are left out. True
// when every member went in, false when one was left out (memory ran out) or there is no d, o or p.
bool add_page_meta(yyjson_mut_doc *d, yyjson_mut_val *o, const page *p, int via_ext);
// The KPRCH_ status of an HTTP status.
int map_status(long code);
// Constant name of a KPDLP_DATE_ order: "ymd", "dmy", "mdy", "ambiguous" or "none".
const char *order_name(int o);
// snprintf into a message buffer; a message longer than the buffer is cut, by design, and only ever
// before a whole UTF-8 character (the fetch's own messages arrive already cut by bytes).
void msgf(char *out, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/***  Memory that held a secret  ***/

// A yyjson allocator whose every block is overwritten with zeros when it is released (or moved by a
// reallocation): for documents and texts that hold a password or an Authorization value.
extern const yyjson_alc k_wiping;
// Releases a block of k_wiping; NULL does nothing.
void free_wiped(void *p);

/***  JSON text  ***/

// Appends the n bytes at s as a JSON string, written as yyjson writes it; false when memory runs out or
// s is not valid UTF-8 (b may then hold part of it).
bool json_str(kpaspnet_buf *b, const char *s, size_t n);
// Appends v in decimal; false when memory runs out.
bool json_int(kpaspnet_buf *b, long long v);

/***  The frame of an operation  ***/

// What an operation hands to the ABI layer: its status and, on success, its two texts; on failure,
// its message. Release with result_free.
struct result {
    int code;                  // KPRCH_ status
    char *body;                // success: the answer; released by free_body (free when NULL)
    char *full;                // success: the result channel's document (malloc'd); NULL reads as "{}"
    size_t body_at;            // success with body NULL: the answer is "{" and the text of full from here
    bool same;                 // success: body doubles as the result channel's document (full NULL)
    void (*free_body)(void *); // how body is released: a wiping release for texts holding a secret
    char msg[512];             // failure: the message, valid UTF-8
};
void result_free(result *r); // NULL does nothing

// Where an operation's path comes from and what it must name.
enum path_kind {
    P_ROOT,   // none: the settings URL itself
    P_FOLDER, // a folder id: "" is the root
    P_FILE,   // a file path: never empty
    P_ENTRY,  // a file path taken from an item's JSON
};
// What an operation needs of its transport.
enum transport_need {
    T_NONE, // no request is made
    T_V1,   // a korvalin_io table with http_get
    T_EXT,  // the extension table too (Range)
};

// One operation in progress: everything it holds is released by the destructor, on every road.
struct op {
    result *res;
    cfg c{};
    kpaspnet_buf norm{}; // normalised path: "" or "/a/b"
    kpaspnet_buf url{};  // the URL the path names (empty for P_ROOT: see target)
    kpaspnet_tx tx{};
    page p{};            // a listing page, when the operation fetches one
    kpaspnet_resp r{};   // a single response, when the operation fetches one outside a page
    yyjson_mut_doc *d{}; // the answer
    yyjson_mut_doc *f{}; // the result channel's document; NULL when it is the answer

    explicit op(result *out);
    ~op();
    op(const op &) = delete;
    op &operator=(const op &) = delete;

    // The URL the operation asks for: the path's, or the settings URL itself.
    const char *target() const { return url.p ? url.p : c.root.base; }
    // Ends the operation as failed: code and message into the result. Returns code.
    int fail(int code, const char *msg);
    // The one begin step: settings, transport, path, URL and transaction, in that order (for T_EXT the
    // path is checked before the transport). 0, or the failure's status with the result filled.
    int begin(const korvalin_io *io, const char *settings_json, path_kind pk, const char *path, transport_need tn);
    // New answer (and, when two, result channel) documents with an empty object as root: false when
    // memory ran out.
    bool open_docs(bool two, yyjson_mut_val **o, yyjson_mut_val **fo);
    // The one answer step: writes the documents into the result. 0, or the failure oom_msg.
    int answer(const char *oom_msg);
};

/***  Operations  ***/

// Each fills *r (a result_free'd record on every road) and returns r->code.
int list(const korvalin_io *io, const char *settings_json, const char *folder_id, result *r);
int validate(const korvalin_io *io, const char *settings_json, result *r);
int stream_url(const korvalin_io *io, const char *settings_json, const char *entry_json, result *r);
int stat(const korvalin_io *io, const char *settings_json, const char *path, result *r);
int parse(const char *html, const char *page_url, result *r);
int download(result *r);

/***  Steps of list, validate and stream URL (reachable from the tests)  ***/

// Appends the items of p->L (folder norm) to b as a JSON array; false when memory runs out or a text is
// not valid UTF-8.
bool items_text(kpaspnet_buf *b, const page *p, const char *norm);
// Non-zero when the Index-of path (trailing '/' ignored) ends with norm.
int same_folder(const char *index_path, const char *norm);

struct probe_r {
    const char *verdict; // "verified", "ignored", "failed", "unverified" or "no-file" (constant)
    long http;           // final status of the probe, 0 when none was received or sent
    long long size;      // bytes learned by the probe, -1 when not learned
    int tried;           // 1 once the request was sent
    char note[256];      // explanation, "" when there is nothing to say
};

// Sends the one-byte range probe for url through tx and fills pr. Never fails.
void range_probe(const kpaspnet_tx *tx, const char *url, probe_r *pr);

// Reads and checks the entry JSON; the normalised path is left in norm. 0, or a KPRCH_ status with the
// message in msg (mn bytes with its NUL).
int entry_path(const char *entry_json, kpaspnet_buf *norm, char *msg, size_t mn);

} // namespace kpops
