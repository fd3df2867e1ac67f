// The listing parser: one HTML directory-listing page plus the URL it came from becomes a kpdlp_listing.
// No I/O, no global mutable state, nothing of HTTP or JSON. None of this is exported from the .so.
#pragma once

#include <stddef.h>

// Dialect: the server family whose markup was recognised. Internal codes, one record each
// (dialects/dialect.h); answers carry their names.
enum {
    KPDLP_UNKNOWN = 0,
    KPDLP_ASPNET = 1,
    KPDLP_NGINX = 2,
    KPDLP_APACHE = 3,
    KPDLP_LIGHTTPD = 4,    // lighttpd mod_dirlisting
    KPDLP_CADDY = 5,       // Caddy file_server browse
    KPDLP_RCLONE = 6,      // rclone serve http
    KPDLP_NODE = 7,        // node http-server
    KPDLP_FANCYINDEX = 8,  // the nginx fancyindex module
    KPDLP_PYTHON = 9,      // Python http.server
    KPDLP_GO = 10,         // Go net/http FileServer
    KPDLP_SERVE = 11,      // npm serve
    KPDLP_WEBFS = 12,      // webfs
    KPDLP_MINIHTTPD = 13,  // mini_httpd
    KPDLP_TWISTED = 14,    // Twisted web static
    KPDLP_TOMCAT = 15,     // Tomcat DefaultServlet
    KPDLP_NGINX_JSON = 16, // nginx autoindex_format json
    KPDLP_NGINX_XML = 17,  // nginx autoindex_format xml
    KPDLP_IIS = 18,        // IIS directory browsing
    KPDLP_GENERAL = 19,    // any other page: the general reader (general/general.h)
    KPDLP_HFS = 20,        // HFS (HTTP File Server), read by the general reader
};

// Variant: the layout that yielded the rows.
enum { KPDLP_V_NONE = 0, KPDLP_V_TABLE = 1, KPDLP_V_PRE = 2, KPDLP_V_LIST = 3 };
// Rows of div or span elements, repeated (the general reader).
enum { KPDLP_V_GRID = 12 };
// Documents that are no HTML: nginx's JSON and XML formats.
enum { KPDLP_V_JSON = 10, KPDLP_V_XML = 11 };

// Result codes of kpdlp_parse.
enum {
    KPDLP_OK = 0,
    KPDLP_E_NOTLISTING = -1, // no known listing markup
    KPDLP_E_TOOBIG = -2,     // page longer than max_bytes
    KPDLP_E_TOOMANY = -3,    // more than max_rows entries
    KPDLP_E_OOM = -4,
    KPDLP_E_ARG = -5,    // no record, no text, or a page URL that is not absolute http(s)
    KPDLP_E_NOROWS = -6, // listing markup with rows, every one refused by every reader that claims the page;
                         // dialect, variant, rejected and skipped then tell the first such reader's count
    KPDLP_E_CUT = -7,    // the page ended inside its listing: a transfer cut short whose framing did not show it
};

// Date order of numeric day/month dates.
enum { KPDLP_DATE_NONE = 0, KPDLP_DATE_YMD = 1, KPDLP_DATE_DMY = 2, KPDLP_DATE_MDY = 3, KPDLP_DATE_AMBIGUOUS = 4 };

struct kpdlp_entry {
    char *name;         // valid UTF-8 that passes the name check; owned by the listing
    int is_dir;         // 1 folder, 0 file
    long long size;     // bytes, -1 unknown (always -1 for a folder)
    long long mtime_ms; // ms since 1970-01-01T00:00:00Z, -1 unknown
};

// Texts kept in a few large blocks instead of one allocation each (see core/pool.cpp). Internal: zeroed is
// empty; whoever holds the record releases it.
struct kpdlp_pool {
    void *head;  // newest block, linked to the older ones
    char *at;    // free room in the newest block
    size_t left; // bytes of that room
    size_t next; // bytes of the next block; 0 until the first
};

struct kpdlp_listing {
    int dialect;
    int variant;
    kpdlp_entry *entries; // count entries in page order; owned
    size_t count;
    size_t rejected; // rows that looked like entries of this folder but were refused
    size_t skipped;  // links that are not entries of this folder
    size_t queried;  // of the rejected, rows a script opens by query (?dir=sub): folders no path can list
    int date_order;
    int date_hinted;   // 1 when the caller's hint settled the order
    char *index_path;  // decoded path of the "Index of " title, or NULL; owned
    int partial;       // 1 when the page shows as many entries as its server lists of a folder at most
                       // (Caddy 2.6 reads 10 000): the folder may hold more than the page
    size_t cap_;       // internal: allocated capacity of entries
    kpdlp_pool names_; // internal: the blocks the entry names live in
};

// What a page's HTTP answer says its bytes are: the charset of its Content-Type, as a browser reads the
// label. The general reader takes names of raw Latin-1 bytes for text of that charset.
enum { KPDLP_CHARSET_NONE = 0, KPDLP_CHARSET_UTF8 = 1, KPDLP_CHARSET_LATIN1 = 2 };

// Limits of one parse; a zero field takes its default.
struct kpdlp_limits {
    size_t max_bytes; // 16777216
    size_t max_rows;  // 100000
    size_t max_href;  // 8192: longest raw href accepted for a row
    size_t max_name;  // 1024: longest decoded name
    int date_hint;    // KPDLP_DATE_DMY or KPDLP_DATE_MDY take effect; copied unchanged
    int charset;      // KPDLP_CHARSET_ the page's answer declared: it outweighs the page's own meta
                      // element, as in a browser; NONE leaves that to the page; copied unchanged
};

// Parses len bytes of html (need not be NUL-terminated) fetched from page_url. Returns a KPDLP_ code;
// out is zeroed first (unless out is NULL) and holds no allocations after a failure. A reader that keeps
// no row of a page but refused some hands the page on to the next reader that claims it: a page with
// rows never gives an empty listing.
int kpdlp_parse(const char *html, size_t len, const char *page_url, const kpdlp_limits *lim, kpdlp_listing *out);
// A page that is still arriving. Its bytes start at p and stay put; more() blocks until more than have
// bytes have arrived or the page is complete, and returns how many there are, with *done set to 1 once
// that is all of them. A parse asks it from the thread it runs on.
struct kpdlp_feed {
    const char *p;
    size_t (*more)(void *arg, size_t have, int *done);
    void *arg;
    size_t expect; // the page's length when it is announced, else 0: sizes the tables
};
// kpdlp_parse of the page f brings, read while it arrives: a large page's rows are read as its bytes
// come in, so little is left once the last one is there. The result is the one kpdlp_parse gives for
// the complete page.
int kpdlp_parse_fed(const kpdlp_feed *f, const char *page_url, const kpdlp_limits *lim, kpdlp_listing *out);
// Frees the entry names, the entries and index_path, and zeroes the record; NULL does nothing.
void kpdlp_free(kpdlp_listing *l);
// "aspnet", "nginx", "apache", "lighttpd", "caddy", "rclone", "node", "fancyindex", "python", "go",
// "serve", "webfs", "minihttpd", "twisted", "tomcat", "nginx-json", "nginx-xml", "iis", "general"; "unknown"
// for anything else.
const char *kpdlp_dialect_name(int d);
const char *kpdlp_variant_name(int v); // "table", "pre", "list", "grid", "json", "xml"; "none" for anything else

// The KPDLP_CHARSET_ of a charset label (n bytes, any case: "ISO-8859-1", "utf-8"); KPDLP_CHARSET_NONE
// for a label that names neither UTF-8 nor windows-1252 (which browsers read ISO-8859-1 and ASCII as),
// or NULL.
int kpdlp_charset_label(const char *s, size_t n);
// 1 when the n bytes are well-formed UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF), else 0.
int kpdlp_utf8_valid(const char *s, size_t n);
// New NUL-terminated string (caller frees) with &amp; &lt; &gt; &quot; &apos; &nbsp; and numeric references
// decoded; a numeric reference that is no character, or a raw NUL byte, becomes U+FFFD and sets *bad (bad
// may be NULL). NULL when s is NULL or memory runs out.
char *kpdlp_html_decode(const char *s, size_t n, int *bad);
// New NUL-terminated string (caller frees) with every %XX decoded; NULL when s is NULL or memory runs out.
char *kpdlp_pct_decode(const char *s, size_t n);
// Resolves ref against the absolute base (RFC 3986, strict) into out (n bytes, NUL included; must not
// overlap base or ref): 0, or -1 with out "" (when n > 0) for a missing argument, a base without a scheme,
// a result that does not fit or a lack of memory.
int kpdlp_resolve(const char *base, const char *ref, char *out, size_t n);
// 1 when url is an immediate child of the folder of dir_url (same scheme and authority, no query or
// fragment), with *name its decoded name (caller frees) and *is_dir its folder flag; 0 when it is not a
// child; -1 when it is one but its name fails the name check or memory ran out decoding it.
int kpdlp_child_name(const char *dir_url, const char *url, char **name, int *is_dir);
// The byte count written in the n bytes at s (plain or grouped digits), or -1; NULL gives -1.
long long kpdlp_parse_size(const char *s, size_t n);
// Milliseconds since 1970-01-01T00:00:00Z of the date text, or -1; order (KPDLP_DATE_DMY or _MDY) is
// consulted only for numeric dates with the year last. NULL gives -1.
long long kpdlp_parse_date(const char *s, size_t n, int order);
