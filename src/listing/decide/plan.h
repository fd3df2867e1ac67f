// The decision order of the parse driver: which dialect reads a page, with which layout readers, in
// which order. It is written once, as the list of dialect records in decide/plan.cpp; the ordinary road
// (decide/driver.cpp) walks the plan of the whole page's marks, and the large-page guess (decide/guess.cpp)
// runs the first step of the plan of the page's head.
#pragma once

#include <stddef.h>

#include "dialects/dialect.h"

namespace kpdlp {

// The marks of a page that owner_of finds to be dialect d's: m is zeroed but for its server, d, and its
// title (and lost), taken from the page's head. Such a page is read by its server's reader alone, so the
// marks of its rows are not needed.
void mark_server_page(const char *html, size_t len, int d, marks *m);

// One step of a page's plan: the reader, and the dialect and variant its rows have.
struct plan_step {
    int dialect; // KPDLP_ dialect
    int variant; // KPDLP_V_ variant
    reader_fn read;
    int settles; // SETTLES_ALWAYS, or SETTLES_FOUND: the next step is tried unless *found
};

// The most steps a page's plan can hold.
constexpr size_t k_plan_max = 72;

// Writes the steps of the plan for a page with marks m, in the order they are tried, into steps (at most
// cap of them) and returns their number; 0 when no dialect claims the page.
size_t plan_page(const marks *m, plan_step *steps, size_t cap);

// The reader the plan tries first for marks m, or NULL.
reader_fn first_reader(const marks *m);

/***  The large-page guess (decide/guess.cpp)  ***/

// The result of the first reader when it already ran alongside the marking pass.
struct early {
    reader_fn read; // the reader that ran, NULL when none did
    int rc;
    int found;
};

// Marks the page into m and, for a large page, runs the first reader of the plan of the page's head in
// the same pass (*done then tells which, and its result). A guess that the marks of the whole page do not
// confirm leaves c and its listing as they were. m->lost is 1 when memory ran out marking.
void mark_page(pctx *c, const char *html, size_t len, marks *m, early *done);

// mark_page for a page that is still arriving: the guess from its head, and its reader run while the rest
// arrives. false when the page is to be read as a whole instead, now that it is complete: one too small
// for a guess, one without a guess or one a server owns by its own markup. *len is the page's length once it returns;
// c and its listing are as they were when it returns false.
bool mark_fed(pctx *c, const kpdlp_feed *f, size_t *len, marks *m, early *done);

} // namespace kpdlp
