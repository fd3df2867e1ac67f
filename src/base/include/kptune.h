// The library's tuning constants, in one block: when a large page is worth a thread, how large a part of
// shared-out work is, and the first sizes of the tables a parse grows. None of them changes an answer,
// only how fast it comes and how much memory it passes through; tests and the fuzz build may shrink the
// KPDLP_ ones so that every road runs on small inputs.
//
// Where a figure says "measured", it is from bench/parse_once.sh (a 100 000-row nginx page of 8.6 MB and
// a 75 000-row Apache table of 13 MB, built in the real servers' markup) or bench/call_speed.sh (the
// same folders served by nginx and Apache on loopback), on a 15-CPU x86-64 host.
#pragma once

#include <stddef.h>

namespace kpbase {

/***  Threads  ***/

// Most parts a piece of work is shared out in, and so most threads one call runs at once: the work
// that is shared out (dates, items, a copy, reading ahead) stops gaining past four, since it then waits
// on the memory bus and the kernel's page faults more than on the CPUs.
constexpr int k_parts_max = 4;

// A copy into fresh memory is shared out in parts of at least this: most of its time is the kernel
// giving out pages, which it does for several threads at once, but a thread costs about as much as
// copying a megabyte, so an answer of less than 8 MiB is copied by the caller alone.
constexpr size_t k_copy_part = (size_t)4 << 20;

// Dates and items are shared out per this many entries: a part of 16 384 entries takes a few
// milliseconds on one thread, several times the cost of starting one; a listing of 32 768 entries or
// more is the least that is split.
constexpr size_t k_dates_per_part = 16384;
constexpr size_t k_items_per_part = 16384;

/***  A page read while it arrives  ***/

// Bodies shorter than this are parsed once complete: their whole parse is over in a few milliseconds,
// less than the thread and its wake-ups would save.
constexpr size_t k_fed_from = (size_t)1 << 20;
// The parse waits until this many more bytes are there, so it wakes a few hundred times a page at most
// (the libcurl transport receives 256 KiB at a time).
constexpr size_t k_fed_step = 65536;

} // namespace kpbase

/***  The large-page guess  ***/

// Pages of at least KPDLP_GUESS_MIN bytes are tokenized once, with the marking pass riding along the
// reader guessed from their first KPDLP_GUESS_HEAD bytes (widened fourfold at a time, up to 64 times,
// for a head of inline style or icons: node http-server's is 64 KiB), or along the general reader's
// gathering pass when no head calls a reader. Below 64 KiB the second pass costs less than a
// millisecond; every real server's head fits in 16 KiB.
#ifndef KPDLP_GUESS_MIN
#define KPDLP_GUESS_MIN 65536
#endif
#ifndef KPDLP_GUESS_HEAD
#define KPDLP_GUESS_HEAD 16384
#endif

/***  Reading ahead on a large nginx page  ***/

// Helpers start when at least KPDLP_AHEAD_FROM bytes are still to be read: a 1 MiB page parses in
// about a millisecond, less than the helpers and their room cost. A stretch holds at least
// KPDLP_AHEAD_PART bytes (about 2 000 nginx rows). Stretches end at least KPDLP_AHEAD_GUARD before the
// last byte there is, so that every token in them is final while the page arrives: a stretch ends at a
// line start, and the rows that read ahead (hrefs of at most 8 KiB, tails of at most 4 KiB) are far
// shorter than the guard. The fuzz build takes a few dozen bytes each.
#ifndef KPDLP_AHEAD_FROM
#define KPDLP_AHEAD_FROM ((size_t)1 << 20)
#define KPDLP_AHEAD_PART ((size_t)256 << 10)
#define KPDLP_AHEAD_GUARD ((size_t)32 << 10)
#endif
// A page whose stretches failed this often is read by the pass alone from then on: a page that is not
// rows of one shape throws every stretch away, and two misses bound what that costs.
#define KPDLP_AHEAD_MISSES 2

/***  First sizes of the entry table  ***/

// A one-shot parse of a large page sizes its tables from the page's length, so that each is allocated
// once instead of doubled a dozen times. Rows are reserved for the shortest rows of the real layouts (a
// Python or lighttpd row takes about 2 names + 40 bytes, so 48 bytes a row): room no row uses is never
// touched and costs no memory. The name index is touched all over by its probes, so it is sized for the
// usual density (nginx about 120 bytes a row, Apache's table 200, so 128); a denser page grows it once
// or twice. Small pages start at 32 rows and 256 slots.
#define KPDLP_ROWS_FIRST 32
#define KPDLP_SLOTS_FIRST 256
#define KPDLP_ROW_BYTES_LEAST 48
#define KPDLP_ROW_BYTES_USUAL 128

/***  First sizes of the general reader's gathered tables  ***/

// The general reader's pass sizes its tables of units, links and pieces from the page's length, as the
// entry table does: a row of the denser real layouts (nginx) takes about 120 bytes, one unit and one link,
// so a unit and a link are reserved per 128 bytes; a table row's texts (name, date, size, an empty
// cell's "&nbsp;") come one per 50 bytes or so, so a piece per 32. A page denser than that grows a table
// once or twice. Small pages start at 64 records.
#ifndef KPDLP_GATHER_FIRST
#define KPDLP_GATHER_FIRST 64
#endif
#define KPDLP_UNIT_BYTES 128
#define KPDLP_LINK_BYTES 128
#define KPDLP_PIECE_BYTES 32
