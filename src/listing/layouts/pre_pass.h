// The pass of the preformatted reader (layouts/pre.cpp), as the helpers that read ahead of it on a large
// nginx page (layouts/pre_ahead.cpp) take the same steps. Nothing here is exported.
#pragma once

#include "layouts/layouts.h"

namespace kpdlp {
namespace pre {

// Room for the column letters taken from the sort links; the most bytes of a line's tail that are kept.
constexpr size_t k_cols_max = 7;
constexpr size_t k_tail_max = 4096;

// Where the pass is: the row it reads and the element it is in.
struct pstate {
    pctx *c;
    int nginx;
    int in_pre, in_a, row, tail_on, hover;
    int open; // follow_listing of the pre: still 1 at the page's end when the page was cut inside it
    sbuf href, tail;
    char cols[k_cols_max + 1];
    size_t ncols;
};

// Offers the pending row (or counts it, when its href was over the limit): 0 or the failure of add_href.
int flush_row(pstate *st);
// One token inside pre that did not flush the row.
int pre_token(pstate *st, const tok *t);
// True for a token that ends the pending row: the page's end, the pre's close, a link.
bool flushes(const tok *t);
// One token of the pass: 0 to go on, 1 at the end of the page, or a reader's failure.
int pass_token(pstate *st, lexer *L, int *found);

// Whether helpers may read ahead: always, but in the test build of this layer, where g_read_ahead says.
#ifdef KPDLP_TESTING
inline bool read_ahead_on() { return __atomic_load_n(&g_read_ahead, __ATOMIC_RELAXED) != 0; }
#else
constexpr bool read_ahead_on() { return true; }
#endif

// The pass over the rest of the page with helpers reading ahead of it where enough is there: 0 at the
// end of the page, or a reader's failure. The listing is the one the pass alone makes.
int scan_ahead(pstate *st, lexer *L, int *found);

} // namespace pre
} // namespace kpdlp
