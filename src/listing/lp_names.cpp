// Names of dialects and variants.
#include "listing_parse.h"

// Returns a string literal, which callers must not free; any value without a case here gives
// "unknown" rather than null.
const char *kpdlp_dialect_name(int d)
{
    switch (d) {
    case KPDLP_ASPNET: return "aspnet";
    case KPDLP_NGINX: return "nginx";
    case KPDLP_APACHE: return "apache";
    case KPDLP_LIGHTTPD: return "lighttpd";
    case KPDLP_CADDY: return "caddy";
    case KPDLP_RCLONE: return "rclone";
    case KPDLP_NODE: return "node";
    case KPDLP_FANCYINDEX: return "fancyindex";
    default: return "unknown";
    }
}

// Also returns static text, with "none" instead of null for any value not listed.
const char *kpdlp_variant_name(int v)
{
    switch (v) {
    case KPDLP_V_TABLE: return "table";
    case KPDLP_V_PRE: return "pre";
    case KPDLP_V_LIST: return "list";
    default: return "none";
    }
}
