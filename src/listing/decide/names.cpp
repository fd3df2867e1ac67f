// Names of dialects and variants.
#include "dialects/dialect.h"

const char *kpdlp_dialect_name(int d)
{
    const kpdlp::dialect *r = kpdlp::dialect_of(d);
    return r && d != KPDLP_UNKNOWN ? r->name : "unknown";
}

const char *kpdlp_variant_name(int v)
{
    switch (v) {
    case KPDLP_V_TABLE: return "table";
    case KPDLP_V_PRE: return "pre";
    case KPDLP_V_LIST: return "list";
    case KPDLP_V_GRID: return "grid";
    case KPDLP_V_JSON: return "json";
    case KPDLP_V_XML: return "xml";
    default: return "none";
    }
}
