// The general reader's record: the last of the decision order, for every page no other record settles
// (the reader itself is general/).
#include "dialects/dialect.h"
#include "general/general.h"

namespace kpdlp {

namespace {

bool every_page(const marks *) { return true; }

} // namespace

// The last record of the decision order: it claims every page, and its variant is the layout it found.
extern const dialect dialect_general = {
    KPDLP_GENERAL, "general", nullptr, every_page, {{parse_general, KPDLP_V_NONE, nullptr, SETTLES_FOUND}}, nullptr};

} // namespace kpdlp
