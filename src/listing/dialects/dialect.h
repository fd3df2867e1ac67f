// A server dialect as one record: its code and name, how it recognises a page, the layouts it reads the
// page with, and where the page names its folder. Each dialect defines its record at the end of its own
// file in dialects/; decide/plan.cpp lists every record once, in the order the parse tries them. Adding a
// server is its file, its line in that list and its code in listing_parse.h.
#pragma once

#include <stddef.h>

#include "layouts/layouts.h"

namespace kpdlp {

// A layout reader: adds the rows it reads to c's listing and sets *found (0 on entry) to 1 when the page
// has its layout. 0, or KPDLP_E_OOM / KPDLP_E_TOOMANY, which end the parse.
typedef int (*reader_fn)(pctx *c, const char *html, size_t len, int *found);

// When the result of a layout stands.
enum { SETTLES_ALWAYS = 0, SETTLES_FOUND = 1 };

// One layout of a dialect: the reader, the variant its rows have, and when it is tried.
struct layout {
    reader_fn read;               // NULL ends a dialect's layouts
    int variant;                  // KPDLP_V_ variant
    bool (*when)(const marks *m); // NULL: always
    int settles;                  // SETTLES_ALWAYS, or SETTLES_FOUND: the next one is tried unless *found
};

constexpr int k_layouts = 3;

// How far into a page a dialect with markup of its own looks for the marks of its head.
inline constexpr size_t k_server_head = 16384;

// What a dialect with markup of its own is told a page by: its first bytes, its head and its last bytes
// only, so telling costs the same on a page of any size.
struct page_head {
    const char *p, *e; // the page
    size_t head_n;     // bytes of its head: k_server_head at most
    const char *title; // the byte after the head's first "<title>", or NULL
};

struct dialect {
    int code;         // KPDLP_ dialect
    const char *name; // its name in answers (kpdlp_dialect_name)
    // How it claims a page: owns tells a server's pages by fixed markup of its own, which no other server
    // writes, before any mark is taken; claims looks at the marks of the whole page. One of the two is set.
    bool (*owns)(const page_head *h);
    bool (*claims)(const marks *m);
    layout layouts[k_layouts]; // in their order of fallback
    // For a dialect that owns its pages: index_path from the page's raw title (n bytes), NULL in *out where
    // it names no folder from the root; 0 or KPDLP_E_OOM. NULL: no path. A dialect that claims by the
    // marks takes the path of an "Index of " title instead.
    int (*index_path)(const char *title, size_t n, char **out);
};

// The records, in the order decide/plan.cpp tries them.
extern const dialect dialect_nginx_json, dialect_nginx_xml, dialect_go, dialect_tomcat, dialect_twisted, dialect_python,
    dialect_serve, dialect_webfs, dialect_minihttpd, dialect_hfs, dialect_caddy27, dialect_caddy, dialect_rclone,
    dialect_fancyindex, dialect_lighttpd, dialect_node, dialect_aspnet, dialect_apache, dialect_nginx,
    dialect_apache_root_list, dialect_iis, dialect_general;

// The record of dialect code d (the first, where two share a code), or NULL.
const dialect *dialect_of(int d);

// The code of the dialect that owns the page by its own markup, or KPDLP_UNKNOWN.
int owner_of(const char *html, size_t len);

} // namespace kpdlp
