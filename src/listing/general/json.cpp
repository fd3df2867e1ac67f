// JSON listings of servers without a reader of their own: a document whose entries are objects with a
// name-like member, beside size-like, time-like and type-like ones, members in any order.
//
// Documents:
//   [ {...}, {...} ]                          an array of entries
//   { "files": [ {...} ], "path": "/d/" }     an object: each member that is an array of entries is read,
//                                             in order; other members are skipped
//   { "dirs": [ ... ], "files": [ ... ] }     an array under dirs, directories, folders or subdirs is of
//                                             folders unless its entries say otherwise
// Members of an entry (keys compared without case, "_" or "-"; other members and nested values skipped):
//   name filename file basename               its name (a string); a trailing "/" makes it a folder
//   size length bytes filesize contentlength  exact bytes: a number of plain digits, or a string that reads
//                                             as an exact count ("1234", "1,234 bytes"); a rounded one is -1
//   mtime modified lastmodified modifiedat    a date text the date reader knows (a weekday in front and
//   modtime time date updated updatedat       ISO's fraction of a second dropped), or a number of seconds
//   mtimems                                   since 1970 (milliseconds from 1e11 on: no listing's time in
//                                             seconds is that late; mtimems always milliseconds)
//   type kind                                 "directory", "dir" or "folder" make a folder, "file" a file
//   isdir isdirectory directory isfolder      true makes a folder, false a file
// An array that holds no object with a name is no list of entries. A document that breaks off is cut.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "general/general.h"
#include "values/json.h"
#include "values/values.h"

namespace kpdlp {

namespace {

/***  Scanning  ***/

constexpr int k_depth = 32; // nesting skipped inside an entry; deeper documents are no listing of ours

// Skips one value of any kind; false when the document breaks off or nests deeper than k_depth.
bool skip_value(jin &J, int depth)
{
    jws(J);
    if (J.p == J.e || depth > k_depth)
        return false;
    jstr v;
    if (*J.p == '"')
        return jstring(J, &v);
    if (*J.p != '[' && *J.p != '{')
        return jbare(J, &v, true);
    char close = *J.p == '[' ? ']' : '}';
    J.p++;
    if (jtake(J, close))
        return true;
    do {
        if (close == '}') {
            jws(J);
            if (!jstring(J, &v) || !jtake(J, ':'))
                return false;
        }
        if (!skip_value(J, depth + 1))
            return false;
    } while (jtake(J, ','));
    return jtake(J, close);
}

/***  Entries  ***/

struct kname {
    const char *name;
    int kind;
};

constexpr kname k_keys[] = {
    {"name", K_NAME},          {"filename", K_NAME},  {"file", K_NAME},         {"basename", K_NAME},
    {"size", K_SIZE},          {"length", K_SIZE},    {"bytes", K_SIZE},        {"filesize", K_SIZE},
    {"contentlength", K_SIZE}, {"mtime", K_TIME},     {"modified", K_TIME},     {"lastmodified", K_TIME},
    {"modifiedat", K_TIME},    {"modtime", K_TIME},   {"time", K_TIME},         {"date", K_TIME},
    {"updated", K_TIME},       {"updatedat", K_TIME}, {"mtimems", K_TIME_MS},   {"type", K_TYPE},
    {"kind", K_TYPE},          {"isdir", K_ISDIR},    {"isdirectory", K_ISDIR}, {"directory", K_ISDIR},
    {"isfolder", K_ISDIR},
};

int key_kind(const jstr &k) { return member_kind(k.s, k.n); }

// A key of the document's object whose array lists a folder's entries.
bool listing_key(const jstr &k)
{
    static const char *const w[] = {"files", "entries", "items",       "children", "contents",
                                    "list",  "dirs",    "directories", "folders",  "subdirs"};
    for (const char *x : w)
        if (ci_eqn(k.s, k.n, x))
            return true;
    return false;
}

// A key of the document's object whose array is of folders.
bool folder_key(const jstr &k)
{
    static const char *const w[] = {"dirs", "directories", "folders", "subdirs"};
    for (const char *x : w)
        if (ci_eqn(k.s, k.n, x))
            return true;
    return false;
}

struct jentry {
    jstr name, size, time;
    bool has_name, size_str, time_str, time_ms;
    int dir; // -1 not said, else 0 or 1
};

bool member(jin &J, jentry *r)
{
    jstr k, v;
    jws(J);
    if (!jstring(J, &k) || !jtake(J, ':'))
        return false;
    jws(J);
    int kind = key_kind(k);
    if (J.p < J.e && (*J.p == '[' || *J.p == '{'))
        return skip_value(J, 1);
    bool str = J.p < J.e && *J.p == '"';
    if (!(str ? jstring(J, &v) : jbare(J, &v, true)))
        return false;
    switch (kind) {
    case K_NAME:
        if (str && !r->has_name) {
            r->name = v;
            r->has_name = true;
        }
        break;
    case K_SIZE:
        r->size = v;
        r->size_str = str;
        break;
    case K_TIME:
    case K_TIME_MS:
        r->time = v;
        r->time_str = str;
        r->time_ms = kind == K_TIME_MS;
        break;
    case K_TYPE:
        if (str && !v.esc) {
            if (ci_eqn(v.s, v.n, "directory") || ci_eqn(v.s, v.n, "dir") || ci_eqn(v.s, v.n, "folder"))
                r->dir = 1;
            else if (ci_eqn(v.s, v.n, "file"))
                r->dir = 0;
        }
        break;
    case K_ISDIR:
        if (!str && (ci_eqn(v.s, v.n, "true") || ci_eqn(v.s, v.n, "false")))
            r->dir = v.s[0] == 't';
        break;
    }
    return true;
}

// One object at J.p into *r; false when it breaks off.
bool object(jin &J, jentry *r)
{
    *r = jentry{};
    r->dir = -1;
    if (!jtake(J, '{'))
        return false;
    if (jtake(J, '}'))
        return true;
    do {
        if (!member(J, r))
            return false;
    } while (jtake(J, ','));
    return jtake(J, '}');
}

/***  Values  ***/

long long entry_size(const jentry &r, sbuf *b, bool *oom)
{
    if (!r.size.n)
        return -1;
    if (!r.size_str)
        return plain_count(r.size.s, r.size.n);
    if (!jdecode(r.size, b, oom) || !b->n)
        return -1;
    long long v;
    return classify_text(b->p, b->n, &v) & V_SIZE_EXACT ? v : -1;
}

// The entry's time as a text the date reader reads, in *b (empty for none). False when memory runs out.
bool entry_time(const jentry &r, sbuf *b)
{
    b->n = 0;
    if (!r.time.n)
        return true;
    if (r.time_str) {
        bool oom = false;
        if (!jdecode(r.time, b, &oom))
            return (b->n = 0, !oom);
        tidy_date(b);
        return true;
    }
    long long v = plain_count(r.time.s, r.time.n);
    if (v < 0)
        return true;
    if (r.time_ms || v >= 100000000000LL)
        v /= 1000;
    if (v > 253402300799LL) // past 9999
        return true;
    long long y;
    unsigned mo, d;
    civil_from_days(v / 86400, &y, &mo, &d);
    long long s = v % 86400;
    char t[32];
    size_t n = 0;
    auto put = [&](long long x, int digits) {
        for (int k = digits - 1; k >= 0; k--, x /= 10)
            t[n + k] = (char)('0' + x % 10);
        n += digits;
    };
    put(y, 4), t[n++] = '-', put(mo, 2), t[n++] = '-', put(d, 2), t[n++] = 'T';
    put(s / 3600, 2), t[n++] = ':', put(s / 60 % 60, 2), t[n++] = ':', put(s % 60, 2), t[n++] = 'Z';
    return sb_add(b, t, n) == 0;
}

struct reader {
    pctx *c;
    sbuf name, size, time;
    size_t items;     // values of the arrays read so far, entries or not
    size_t named;     // entries with a name read so far
    bool listing_key; // the document's object has an array under a key that names a listing
};

int add(reader &R, const jentry &r, int dir_default)
{
    if (!r.has_name) {
        R.c->out->rejected++;
        return 0;
    }
    R.named++;
    bool oom = false;
    if (!jdecode(r.name, &R.name, &oom) || !R.name.n) {
        if (oom)
            return KPDLP_E_OOM;
        R.c->out->rejected++;
        return 0;
    }
    int dir = r.dir >= 0 ? r.dir : dir_default;
    long long size = dir ? -1 : entry_size(r, &R.size, &oom);
    if (oom || !entry_time(r, &R.time))
        return KPDLP_E_OOM;
    return add_text_entry(R.c, R.name.p, R.name.n, NAME_RAW, dir, size, R.time.n ? R.time.p : nullptr, R.time.n);
}

// The array at J.p (its "["): each object an entry. 0, or a KPDLP_E_ code; J.broke when it breaks off.
int array(reader &R, jin &J, int dir_default)
{
    J.p++;
    if (jtake(J, ']'))
        return 0;
    do {
        jws(J);
        R.items++;
        if (J.p < J.e && *J.p != '{') {
            if (!skip_value(J, 1))
                return (J.broke = true, 0);
            continue;
        }
        jentry r;
        if (!object(J, &r))
            return (J.broke = true, 0);
        if (int rc = add(R, r, dir_default))
            return rc;
    } while (jtake(J, ','));
    if (!jtake(J, ']'))
        J.broke = true;
    return 0;
}

// The document's object: every member that is an array is read.
int top_object(reader &R, jin &J)
{
    J.p++;
    if (jtake(J, '}'))
        return 0;
    do {
        jstr k;
        jws(J);
        if (!jstring(J, &k) || !jtake(J, ':'))
            return (J.broke = true, 0);
        jws(J);
        if (J.p < J.e && *J.p == '[') {
            R.listing_key |= listing_key(k);
            if (int rc = array(R, J, folder_key(k)))
                return rc;
            if (J.broke)
                return 0;
        } else if (!skip_value(J, 1))
            return (J.broke = true, 0);
    } while (jtake(J, ','));
    if (!jtake(J, '}'))
        J.broke = true;
    return 0;
}

} // namespace

int member_kind(const char *s, size_t sn)
{
    char b[24];
    size_t n = 0;
    for (size_t i = 0; i < sn; i++) {
        if (s[i] == '_' || s[i] == '-')
            continue;
        if (n == sizeof b)
            return K_OTHER;
        b[n++] = (char)lc((unsigned char)s[i]);
    }
    for (const kname &w : k_keys)
        if (strlen(w.name) == n && !memcmp(w.name, b, n))
            return w.kind;
    return K_OTHER;
}

void tidy_date(sbuf *b)
{
    // A weekday in front ("Sun, 02 Feb 2020 02:02:02 GMT"), which the reader refuses.
    const char *d = b->p;
    size_t dn = b->n;
    drop_weekday(&d, &dn);
    memmove(b->p, d, dn);
    b->n = dn;
    // ISO's fraction of a second ("10:30:00.123Z"): the reader takes whole seconds.
    for (size_t i = 0; i + 3 < b->n; i++) {
        if (b->p[i] != ':' || !is_digit((unsigned char)b->p[i + 1]) || !is_digit((unsigned char)b->p[i + 2]) ||
            b->p[i + 3] != '.')
            continue;
        size_t j = i + 4;
        while (j < b->n && is_digit((unsigned char)b->p[j]))
            j++;
        memmove(b->p + i + 3, b->p + j, b->n - j);
        b->n -= j - (i + 3);
        break;
    }
}

int parse_general_json(pctx *c, const char *html, size_t len, int *found)
{
    count_work(len);
    reader R{c, {}, {}, {}, 0, 0, false};
    R.name.max = R.size.max = R.time.max = SIZE_MAX;
    jin J{html, html + len, false};
    jws(J);
    bool top_array = J.p < J.e && *J.p == '[';
    int rc = 0;
    if (top_array)
        rc = array(R, J, 0);
    else if (J.p < J.e && *J.p == '{')
        rc = top_object(R, J);
    sb_free(&R.name);
    sb_free(&R.size);
    sb_free(&R.time);
    // An empty array, alone or under a key that names a listing ({"files": []}), is an empty folder;
    // otherwise entries with names make the document a listing.
    const char *e = J.p;
    while (e < html + len && is_sp((unsigned char)*e))
        e++;
    bool empty_array = (top_array || R.listing_key) && !J.broke && R.items == 0 && e == html + len;
    *found = rc == 0 && (R.named > 0 || empty_array);
    if (*found)
        c->out->variant = KPDLP_V_JSON;
    if (*found && J.broke)
        c->ended_inside = 1;
    if (!*found && rc == 0)
        drop_rows(c);
    return rc;
}

} // namespace kpdlp
