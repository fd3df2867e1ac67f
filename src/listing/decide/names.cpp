// Names of dialects and variants.
#include "listing_parse.h"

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
    case KPDLP_PYTHON: return "python";
    case KPDLP_GO: return "go";
    case KPDLP_SERVE: return "serve";
    case KPDLP_WEBFS: return "webfs";
    case KPDLP_MINIHTTPD: return "minihttpd";
    case KPDLP_TWISTED: return "twisted";
    case KPDLP_TOMCAT: return "tomcat";
    case KPDLP_NGINX_JSON: return "nginx-json";
    case KPDLP_NGINX_XML: return "nginx-xml";
    default: return "unknown";
    }
}

const char *kpdlp_variant_name(int v)
{
    switch (v) {
    case KPDLP_V_TABLE: return "table";
    case KPDLP_V_PRE: return "pre";
    case KPDLP_V_LIST: return "list";
    case KPDLP_V_JSON: return "json";
    case KPDLP_V_XML: return "xml";
    default: return "none";
    }
}
