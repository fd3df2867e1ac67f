// The pieces of JSON the listing readers scan a document with (nginx's JSON format and the general
// reader's JSON listings): white space, punctuation, strings and bare values at a cursor, and a string's
// decoded value. Nothing is built: strings are views into the page until decoded.
#pragma once

#include <stddef.h>

#include "core/text.h"

namespace kpdlp {

// A cursor over [p, e); broke is set by a reader when the document stopped following JSON.
struct jin {
    const char *p, *e;
    bool broke = false;
};

// A string's bytes between its quotes, raw.
struct jstr {
    const char *s;
    size_t n;
    bool esc; // holds a backslash
};

// Skips JSON white space.
void jws(jin &J);
// Skips white space and then ch: false (J.p after the white space) when ch is not there.
bool jtake(jin &J, char ch);
// The string at J.p (its opening quote) into *out, J.p after its closing quote; false when it does not
// close (a backslash takes the byte after it, whatever it is).
bool jstring(jin &J, jstr *out);
// A number, true, false or null: the bytes up to the next "," "}" "]", space (or ":" when colon_ends),
// never empty; false when there are none.
bool jbare(jin &J, jstr *out, bool colon_ends);
// The string's value decoded into b (\" \\ \/ \b \f \n \r \t, \uXXXX with surrogate pairs): false for an
// escape that is no character or a NUL, or when memory runs out (*oom then true).
bool jdecode(const jstr &v, sbuf *b, bool *oom);

} // namespace kpdlp
