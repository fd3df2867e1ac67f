/* cli_get.c: downloads. The library hands out the playable URL and its Authorization header (its own
 * download operation stays refused); libcurl fetches it into "FILE.part", renamed over FILE only when
 * the whole body arrived, so FILE is never left half written. Beside the part, "FILE.part.meta" keeps
 * the first answer's validator and length, and --continue resumes only a part that it describes and
 * that the server confirms is still that file; anything else is fetched again from the start. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>
#include <yyjson.h>

#include "cli.h"
#include "kpaspnet.h"

/* What is known of the file a .part holds, or of the file an answer sends: a strong ETag, else a
 * Last-Modified date at least a second older than the answer (a file changed twice in the second it
 * was sent keeps its date), and the whole file's length. Resuming needs one of the two validators. */
typedef struct validator {
    long long size; /* bytes, -1 unknown */
    char etag[256]; /* as the server wrote it; "" for none or one too long to keep */
    char modified[64];
} validator;

/* The headers of one answer that decide whether it continues a part; reset at every status line. */
typedef struct answer {
    validator v;                  /* v.size: its Content-Length, -1 without one */
    char date[64];                /* its Date */
    int weak, location;           /* a weak ETag (not kept in v); a Location header */
    long long first, last, total; /* Content-Range "bytes first-last/total"; -1 each when absent or "*" */
} answer;

typedef struct dl {
    const args *a;
    const char *label, *part, *record; /* part and its record: NULL for standard output */
    get_file *f;                       /* what the download is for, and where its bytes are counted */
    CURL *h;
    int own_handle; /* h is this transfer's, not the caller's reused one */
    int fd;
    long long have;         /* bytes of the part this transfer continues; 0: the whole file */
    long long base;         /* bytes before the body's first, for the progress line */
    unsigned char last;     /* the part's last byte: a resume asks for it again and compares */
    int skip;               /* the body's first byte is that byte, not yet compared */
    validator rec;          /* the part's record, when have > 0 */
    answer ans;             /* the answer arriving */
    int began;              /* the final answer's headers were weighed */
    int touched, resumable; /* the part was written to or cut; its record describes it */
    /* A file that arrives in one piece is renamed into place before anything could resume it, so its
       record is written only once a first piece leaves some of it to come: two fewer names made and
       removed in the folder per small file. */
    int record_due;       /* the answer's validator waits in due to be written */
    int record_there;     /* a record may be beside the part (an older part's, or this run's) */
    validator due;        /* the record to write */
    long long expect;     /* the body's length, -1 unknown */
    long long written;    /* body bytes of this answer so far */
    int restart;          /* the answer cannot continue the part: fetch the whole file again */
    int refused, unasked; /* not a 2xx (nothing written); a 206 with less than the file, unasked */
    int write_failed, write_errno;
    int progress;
    double shown, started;
} dl;

static int ok_status(long st) { return st == 200 || st == 206; }

/* 1 after Ctrl-C, 2 when the run stopped the transfers itself (a full disk); read by every transfer's
 * progress callback, which then ends its transfer. */
static volatile sig_atomic_t g_stop;

static void on_interrupt(int sig)
{
    (void)sig;
    g_stop = 1;
}

void cli_catch_interrupt(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
}

int cli_interrupted(void) { return g_stop == 1; }
void cli_stop_transfers(void)
{
    if (!g_stop)
        g_stop = 2;
}

static void note(const dl *x, const char *what)
{
    if (!x->a->quiet)
        fprintf(stderr, "kpaspnet: %s: %s: downloading it from the start\n", x->part, what);
}

/***  The record beside a .part  ***/

/* The record's text, one field a line, all of it ending in a line break (a cut record reads as none):
 *   kpaspnet part 1
 *   size 5242881            (-1: the length was not given)
 *   etag "5f0c-500001"      or   modified Wed, 01 Jan 2020 00:00:00 GMT  */
static const char record_head[] = "kpaspnet part 1\n";

/* Reads the record at path into *v; 0 when it is whole and names a validator. */
static int read_record(const char *path, validator *v)
{
    char buf[512];
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0 || (size_t)n == sizeof buf - 1 || buf[n - 1] != '\n')
        return -1;
    buf[n] = '\0';
    if (strncmp(buf, record_head, sizeof record_head - 1) != 0)
        return -1;
    char *p = buf + sizeof record_head - 1, *end;
    if (strncmp(p, "size ", 5) != 0)
        return -1;
    errno = 0;
    v->size = strtoll(p + 5, &end, 10);
    if (errno || end == p + 5 || *end != '\n' || v->size < -1)
        return -1;
    p = end + 1;
    char *nl = strchr(p, '\n');
    size_t len = (size_t)(nl - p);
    v->etag[0] = v->modified[0] = '\0';
    if (strncmp(p, "etag ", 5) == 0 && len > 5 && len - 5 < sizeof v->etag)
        memcpy(v->etag, p + 5, len - 5), v->etag[len - 5] = '\0';
    else if (strncmp(p, "modified ", 9) == 0 && len > 9 && len - 9 < sizeof v->modified)
        memcpy(v->modified, p + 9, len - 9), v->modified[len - 9] = '\0';
    else
        return -1;
    return nl[1] == '\0' ? 0 : -1;
}

/* Writes the record of v to path; 0, or -1 with nothing left there. */
static int write_record(const char *path, const validator *v)
{
    char buf[512];
    int n = snprintf(buf, sizeof buf, "%ssize %lld\n%s%s\n", record_head, v->size, v->etag[0] ? "etag " : "modified ",
                     v->etag[0] ? v->etag : v->modified);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    int ok = fd >= 0 && n > 0 && (size_t)n < sizeof buf && write(fd, buf, (size_t)n) == n;
    if (fd >= 0 && close(fd) != 0)
        ok = 0;
    if (!ok)
        unlink(path);
    return ok ? 0 : -1;
}

/***  The answer's headers  ***/

/* The value of header line d (n bytes) when its name is name, trimmed; NULL otherwise. */
static const char *header_value(const char *d, size_t n, const char *name, size_t *len)
{
    size_t k = strlen(name);
    if (n <= k || d[k] != ':' || strncasecmp(d, name, k) != 0)
        return NULL;
    const char *v = d + k + 1, *end = d + n;
    while (v < end && (*v == ' ' || *v == '\t'))
        v++;
    while (end > v && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ' || end[-1] == '\t'))
        end--;
    *len = (size_t)(end - v);
    return v;
}

/* Copies a header value into out (cap bytes); one too long or with a control byte is kept as "". */
static void keep_value(char *out, size_t cap, const char *v, size_t len)
{
    out[0] = '\0';
    if (len == 0 || len >= cap)
        return;
    for (size_t i = 0; i < len; i++)
        if ((unsigned char)v[i] < 0x20 || v[i] == 0x7f)
            return;
    memcpy(out, v, len);
    out[len] = '\0';
}

/* A number of at most 18 digits at *p, the cursor moved past it; -1 without one. */
static long long read_num(const char **p, const char *end)
{
    long long n = 0;
    const char *s = *p;
    while (s < end && *s >= '0' && *s <= '9' && s - *p < 18)
        n = n * 10 + (*s++ - '0');
    if (s == *p || (s < end && *s >= '0' && *s <= '9'))
        return -1;
    *p = s;
    return n;
}

/* Content-Range "bytes first-last/total" or "bytes *\/total" (the total may be "*"). */
static void read_range(answer *an, const char *v, size_t len)
{
    const char *p = v, *end = v + len;
    if (len < 6 || strncasecmp(p, "bytes ", 6) != 0)
        return;
    p += 6;
    long long first = -1, last = -1, total = -1;
    if (p < end && *p == '*') {
        p++;
    } else {
        first = read_num(&p, end);
        if (first < 0 || p >= end || *p++ != '-' || (last = read_num(&p, end)) < first)
            return;
    }
    if (p >= end || *p++ != '/')
        return;
    if (!(p + 1 == end && *p == '*') && ((total = read_num(&p, end)) < 0 || p != end))
        return;
    an->first = first, an->last = last, an->total = total;
}

static void reset_answer(answer *an)
{
    memset(an, 0, sizeof *an);
    an->v.size = an->first = an->last = an->total = -1;
}

/* The validator this answer gives for the file it sends, with its length; 0 when it gives one. */
static int answer_validator(const answer *an, long long size, validator *v)
{
    *v = an->v;
    v->size = size;
    if (v->etag[0])
        v->modified[0] = '\0';
    else if (v->modified[0]) {
        time_t m = curl_getdate(v->modified, NULL), d = an->date[0] ? curl_getdate(an->date, NULL) : -1;
        if (m == -1 || d == -1 || d - m < 1)
            v->modified[0] = '\0';
    }
    return v->etag[0] || v->modified[0] ? 0 : -1;
}

/* A 206 that continues the part: it starts at the byte asked for, runs to the end of a file as long as
 * the recorded one, and names no other validator than the recorded one. */
static int continues(const dl *x, const answer *an)
{
    const validator *r = &x->rec;
    if (an->first != x->have - 1 || an->total < 0 || an->last != an->total - 1)
        return 0;
    if (r->size >= 0 && an->total != r->size)
        return 0;
    if (r->etag[0] && (an->weak || (an->v.etag[0] && strcmp(an->v.etag, r->etag) != 0)))
        return 0;
    return r->etag[0] || !an->v.modified[0] || strcmp(an->v.modified, r->modified) == 0;
}

/* The whole file sent from its start: its part is cut to nothing and its record rewritten from the
 * answer (removed when the answer gives no validator: such a part cannot be resumed). 0, or -1. */
static int start_over(dl *x, long long size)
{
    x->have = x->base = 0;
    x->skip = 0;
    if (!x->part)
        return 0;
    x->touched = 1;
    /* an empty part (the usual new one) is not cut: ext4 writes a file cut to 0 bytes out at its close,
       one synchronous flush per file */
    struct stat sb;
    if ((fstat(x->fd, &sb) != 0 || sb.st_size > 0) && ftruncate(x->fd, 0) != 0)
        return x->write_failed = 1, x->write_errno = errno, -1;
    x->resumable = 0;
    x->expect = size;
    x->written = 0;
    x->record_due = answer_validator(&x->ans, size, &x->due) == 0;
    if (!x->record_due && x->record_there)
        unlink(x->record);
    x->record_there &= x->record_due;
    return 0;
}

/* Weighs the final answer's headers before its body: 1 to take the body, 0 to stop the transfer. */
static int begin(dl *x)
{
    long st = 0;
    curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &st);
    const answer *an = &x->ans;
    x->began = 1;
    if (x->have > 0 && (st == 416 || (st == 206 && !continues(x, an))))
        return x->restart = 1, 0;
    if (st == 206 && x->have == 0 && (an->first != 0 || an->total < 0 || an->last != an->total - 1))
        return x->unasked = 1, 0;
    if (!ok_status(st))
        return x->refused = 1, 0;
    if (st == 206 && x->have > 0)
        return x->touched = x->resumable = 1;
    if (x->have > 0)
        note(x, "the server sent the whole file (it changed, or ranges are not served)");
    return start_over(x, st == 206 ? an->total : an->v.size) == 0;
}

static size_t dl_header(char *d, size_t sz, size_t nm, void *ud)
{
    dl *x = ud;
    size_t n = sz * nm, len;
    answer *an = &x->ans;
    const char *v;
    if (n >= 5 && strncmp(d, "HTTP/", 5) == 0) {
        reset_answer(an);
    } else if (n <= 2 && (d[0] == '\r' || d[0] == '\n')) {
        long st = 0;
        curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &st);
        /* interim answers and redirects libcurl follows are not the file's */
        int final = st >= 200 && !(st >= 300 && st < 400 && an->location);
        if (final && !x->began && !begin(x))
            return 0;
    } else if ((v = header_value(d, n, "etag", &len))) {
        an->weak = len >= 2 && v[0] == 'W' && v[1] == '/';
        keep_value(an->v.etag, sizeof an->v.etag, v, an->weak ? 0 : len);
    } else if ((v = header_value(d, n, "last-modified", &len))) {
        keep_value(an->v.modified, sizeof an->v.modified, v, len);
    } else if ((v = header_value(d, n, "date", &len))) {
        keep_value(an->date, sizeof an->date, v, len);
    } else if ((v = header_value(d, n, "content-length", &len))) {
        const char *p = v;
        long long cl = read_num(&p, v + len);
        an->v.size = p == v + len ? cl : -1;
    } else if ((v = header_value(d, n, "content-range", &len))) {
        read_range(an, v, len);
    } else if (header_value(d, n, "location", &len)) {
        an->location = 1;
    }
    return n;
}

/***  The transfer  ***/

static size_t dl_write(char *d, size_t sz, size_t nm, void *ud)
{
    dl *x = ud;
    size_t n = sz * nm, done = 0;
    if (!x->began && !begin(x))
        return 0;
    if (x->skip && n > 0) {
        /* the byte asked for again must be the part's last one */
        if ((unsigned char)d[0] != x->last)
            return x->restart = 1, 0;
        x->skip = 0;
        done = 1;
    }
    if (x->record_due && !(x->expect >= 0 && x->written + (long long)(n - done) >= x->expect)) {
        x->record_due = 0;
        x->resumable = write_record(x->record, &x->due) == 0;
        x->record_there = x->resumable;
    }
    x->written += (long long)(n - done);
    if (x->f)
        x->f->got += (long long)(n - done);
    if (x->f && x->f->on_bytes)
        x->f->on_bytes(x->f->ud, (long long)(n - done));
    while (done < n) {
        ssize_t w = write(x->fd, d + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return x->write_failed = 1, x->write_errno = w < 0 ? errno : EIO, 0;
        done += (size_t)w;
    }
    return n;
}

static int dl_progress(void *ud, curl_off_t total, curl_off_t now, curl_off_t ut, curl_off_t un)
{
    dl *x = ud;
    (void)ut, (void)un;
    if (g_stop)
        return 1;
    double t = cli_now();
    if (!x->progress || t - x->shown < 0.2)
        return 0;
    x->shown = t;
    char have[32], all[32], rate[32], eta[32];
    double bps = t > x->started ? (double)now / (t - x->started) : 0;
    cli_human_size(x->base + now, have, sizeof have);
    cli_human_size((long long)bps, rate, sizeof rate);
    if (total > 0) {
        cli_eta(bps > 0 ? (double)(total - now) / bps : -1, eta, sizeof eta);
        int pct = (int)(100.0 * (double)(x->base + now) / (double)(x->base + total));
        char bar[31];
        int fill = pct * 30 / 100;
        memset(bar, '#', (size_t)fill);
        memset(bar + fill, '-', (size_t)(30 - fill));
        bar[30] = '\0';
        cli_human_size(x->base + total, all, sizeof all);
        fprintf(stderr, "\r\033[K[%s] %3d%% %s of %s, %s/s, ETA %s  %s", bar, pct, have, all, rate, eta, x->label);
    } else {
        fprintf(stderr, "\r\033[K%s, %s/s  %s", have, rate, x->label);
    }
    return 0;
}

static int http_exit(long st)
{
    return st == 401 || st == 403 || st == 407 ? 1
           : st == 404 || st == 410            ? 2
           : st == 429                         ? 3
           : st == 408 || st >= 500            ? 4
                                               : 5;
}

/* 0 when nothing is at dest or a regular file is: the only kind a download may replace. */
static int replaceable(const char *dest)
{
    struct stat sb;
    if (lstat(dest, &sb) != 0 ? errno == ENOENT : S_ISREG(sb.st_mode))
        return 0;
    fprintf(stderr, "kpaspnet: %s is not a regular file: left as it is\n", dest);
    return EXIT_CANTCREAT;
}

/* Renames the finished part over dest, only ever replacing a regular file (replace: --force, or a
 * mirror's outdated copy); otherwise never over a file that appeared meanwhile. */
static int finish(int replace, const char *part, const char *dest)
{
    int rc = replace ? replaceable(dest) : 0;
    if (rc)
        return rc;
    rc = replace ? rename(part, dest) : renameat2(AT_FDCWD, part, AT_FDCWD, dest, RENAME_NOREPLACE);
    if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        /* a file system without RENAME_NOREPLACE: link refuses an existing name as well */
        rc = link(part, dest);
        if (rc == 0)
            unlink(part);
    }
    if (rc != 0) {
        fprintf(stderr, "kpaspnet: cannot put the download in place as %s: %s\n", dest, strerror(errno));
        return errno == EEXIST || errno == EISDIR || errno == ENOTEMPTY ? EXIT_CANTCREAT : EXIT_IOERR;
    }
    return 0;
}

/* The temporary file of dest: "dest.part", or where that name (or its record's, "dest.part.meta")
 * would be too long for the file system, a name made from a hash of dest's own, so a later
 * --continue finds it again. malloc'd. */
static char *part_name(const char *dest)
{
    const char *base = strrchr(dest, '/');
    base = base ? base + 1 : dest;
    char *p = NULL;
    if (strlen(base) + sizeof ".part.meta" - 1 <= 255)
        return asprintf(&p, "%s.part", dest) < 0 ? NULL : p;
    unsigned long long h = 1469598103934665603ull; /* FNV-1a */
    for (const unsigned char *c = (const unsigned char *)base; *c; c++)
        h = (h ^ *c) * 1099511628211ull;
    return asprintf(&p, "%.*s.kpaspnet-%016llx.part", (int)(base - dest), dest, h) < 0 ? NULL : p;
}

/* One GET of url into x->fd: the whole file, or with x->have > 0 the rest of the part from its last
 * byte on, if the file is still the recorded one (If-Range); the transfer's result, its status in *st. */
static CURLcode transfer(dl *x, const char *url, const char *auth, long *st, char *errbuf)
{
    struct curl_slist *hdrs = NULL, *more;
    char *line = NULL, range[64], cond[sizeof x->rec.etag + 16];
    CURLcode rc = CURLE_OUT_OF_MEMORY;
    int ok = 1;
    *st = 0;
    if (auth)
        ok = asprintf(&line, "Authorization: %s", auth) > 0 && (hdrs = curl_slist_append(NULL, line));
    if (ok && x->have > 0) {
        snprintf(range, sizeof range, "Range: bytes=%lld-", x->have - 1);
        snprintf(cond, sizeof cond, "If-Range: %s", x->rec.etag[0] ? x->rec.etag : x->rec.modified);
        ok = (more = curl_slist_append(hdrs, range)) != NULL;
        if (ok)
            hdrs = more, ok = (more = curl_slist_append(hdrs, cond)) != NULL;
        if (ok)
            hdrs = more;
    }
    x->base = x->have > 0 ? x->have - 1 : 0;
    x->skip = x->have > 0;
    x->began = 0;
    reset_answer(&x->ans);
    x->own_handle = !(x->f && x->f->curl);
    x->h = !ok ? NULL : x->own_handle ? curl_easy_init() : x->f->curl;
    if (x->h && !x->own_handle)
        curl_easy_reset(x->h); /* the handle's connection stays for the next file */
    if (x->h) {
        curl_easy_setopt(x->h, CURLOPT_URL, url);
        curl_easy_setopt(x->h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(x->h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        /* libcurl sends a custom Authorization header on to the same host only */
        curl_easy_setopt(x->h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(x->h, CURLOPT_MAXREDIRS, 5L);
        /* The caller's credentials go in the Authorization header the library wrote; a userinfo a
           server puts into its Location must not make libcurl answer a challenge with it. */
        curl_easy_setopt(x->h, CURLOPT_HTTPAUTH, (long)CURLAUTH_NONE);
        curl_easy_setopt(x->h, CURLOPT_HTTPHEADER, hdrs);
        curl_easy_setopt(x->h, CURLOPT_USERAGENT, "kpaspnet/" KPASPNET_TOOL_VERSION);
        curl_easy_setopt(x->h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(x->h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(x->h, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(x->h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(x->h, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(x->h, CURLOPT_HEADERFUNCTION, dl_header);
        curl_easy_setopt(x->h, CURLOPT_HEADERDATA, x);
        curl_easy_setopt(x->h, CURLOPT_WRITEFUNCTION, dl_write);
        curl_easy_setopt(x->h, CURLOPT_WRITEDATA, x);
        curl_easy_setopt(x->h, CURLOPT_XFERINFOFUNCTION, dl_progress);
        curl_easy_setopt(x->h, CURLOPT_XFERINFODATA, x);
        curl_easy_setopt(x->h, CURLOPT_NOPROGRESS, 0L); /* its callback also ends a stopped transfer */
        cli_apply_tls(x->h);
        rc = curl_easy_perform(x->h);
        curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, st);
        /* a body-less answer (an empty file) reaches no write callback */
        if (rc == CURLE_OK && !x->began && !begin(x) && !x->refused && !x->unasked)
            rc = CURLE_WRITE_ERROR;
    }
    if (x->progress)
        fputs("\r\033[K", stderr);
    if (line)
        explicit_bzero(line, strlen(line));
    free(line);
    if (x->h && !x->own_handle)
        curl_easy_setopt(x->h, CURLOPT_HTTPHEADER, NULL);
    curl_slist_free_all(hdrs);
    if (x->own_handle)
        curl_easy_cleanup(x->h);
    x->h = NULL;
    return rc;
}

/* The .part file of dest opened for writing at its end (cut only once an answer sends the whole
 * file, so a failure before that leaves a part from an earlier run as it was), *older set when it was
 * there before; -1 after a message. */
static int open_part(const char *part, int *older)
{
    int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(part, flags | O_EXCL, 0644);
    *older = fd < 0 && errno == EEXIST;
    if (*older)
        fd = open(part, flags, 0644);
    if (fd < 0)
        fprintf(stderr, "kpaspnet: cannot create %s: %s\n", part, strerror(errno));
    return fd;
}

/* --continue: what of the part can be kept. Only a part whose record names a validator, no longer than
 * the file it was started for nor than the file the page shows, is continued, from its last byte on,
 * which the answer must repeat; any other part is fetched again whole. */
static void plan_resume(dl *x)
{
    struct stat sb;
    long long listed = x->f ? x->f->size : -1;
    if (fstat(x->fd, &sb) != 0 || sb.st_size == 0)
        return;
    if (read_record(x->record, &x->rec) != 0)
        note(x, "no record of the file it holds");
    else if ((x->rec.size >= 0 && sb.st_size > x->rec.size) || (listed >= 0 && sb.st_size > listed))
        note(x, "longer than the file it was started for");
    else if (pread(x->fd, &x->last, 1, sb.st_size - 1) == 1)
        x->have = (long long)sb.st_size;
}

/* Errors after which no other file of a run can be written either. */
static int disk_gone(int err) { return err == ENOSPC || err == EDQUOT || err == EROFS; }

/* What a finished transfer means: the exit status, after a message for a failure. resumes: the part
 * stays, with a record that a later --continue can resume it by. After Ctrl-C or a stop of the run
 * nothing is said here: the run says it once. */
static int outcome(const dl *x, CURLcode rc, long st, const char *errbuf, int resumes)
{
    const char *again = resumes ? "; --continue resumes it" : "";
    if (x->write_failed) {
        fprintf(stderr, "kpaspnet: cannot write %s: %s%s\n", x->part ? x->part : "standard output",
                strerror(x->write_errno), again);
        return EXIT_IOERR;
    }
    if (rc == CURLE_OK && ok_status(st))
        return 0;
    if (rc == CURLE_ABORTED_BY_CALLBACK && g_stop)
        return g_stop == 1 ? 130 : EXIT_IOERR;
    if (x->unasked) {
        fprintf(stderr, "kpaspnet: GET %s: HTTP 206 with only a part of the file\n", x->label);
        return 5;
    }
    if (rc == CURLE_OK || x->refused) {
        fprintf(stderr, "kpaspnet: GET %s: HTTP %ld\n", x->label, st);
        int status = http_exit(st);
        if (status == 1)
            fputs(x->a->user ? "kpaspnet: the server refused these credentials\n"
                             : "kpaspnet: the server asks for credentials: give them with --user NAME\n",
                  stderr);
        return status;
    }
    fprintf(stderr, "kpaspnet: GET %s: %s%s\n", x->label, errbuf[0] ? errbuf : curl_easy_strerror(rc), again);
    cli_hint_tls(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return 4;
}

/* Whether a failed download's part stays: only one holding bytes that its record describes, or one
 * this run did not touch; anything else is removed with its record. */
static int keep_part(const dl *x)
{
    struct stat sb;
    if (fstat(x->fd, &sb) != 0 || sb.st_size == 0)
        return 0;
    return !x->touched || x->resumable;
}

int cli_same_time(time_t t, long long ms)
{
    long long step = ms % 60000 == 0 ? 60000 : ms % 1000 == 0 ? 1000 : 1;
    long long c = (long long)t * 1000;
    return c >= ms - (step == 1 ? 999 : 0) && c < ms + step;
}

/* The file's time: the page's, to the second by the answer's Last-Modified when that falls within
 * the page's minute (Apache dates a file from the future "now" in its header, not in its page); the
 * Last-Modified alone when the page shows none. -1 when neither is known. */
static time_t file_time(const dl *x)
{
    time_t lm = x->ans.v.modified[0] ? curl_getdate(x->ans.v.modified, NULL) : -1;
    long long page = x->f ? x->f->mtime_ms : -1;
    if (page < 0 || (lm != -1 && cli_same_time(lm, page)))
        return lm;
    return (time_t)(page / 1000);
}

/***  Is the copy there still the server's?  ***/

/* A HEAD of the file: 1 when its length and Last-Modified are the copy's (sb), 0 when not or unknown. */
static int still_same(get_file *f, const struct stat *sb)
{
    CURL *h = f->curl ? f->curl : curl_easy_init();
    if (!h)
        return 0;
    long st;
    curl_off_t len, mtime;
    char err[CURL_ERROR_SIZE];
    int same = cli_head(h, f->url, f->auth, &st, &len, &mtime, err) == CURLE_OK && st == 200 &&
               len == (curl_off_t)sb->st_size && mtime != -1 && mtime == (curl_off_t)sb->st_mtime;
    if (!f->curl)
        curl_easy_cleanup(h);
    return same;
}

static void set_time(const dl *x)
{
    time_t t = file_time(x);
    struct timespec ts[2] = {{0, UTIME_OMIT}, {t, 0}};
    if (t != -1)
        futimens(x->fd, ts);
}

/* A device or a pipe at dest (sb: its lstat), itself or behind a link, takes the bytes as they come,
 * as standard output does: writing into it replaces nothing. 1 when dest is one. */
static int is_stream(const char *dest, struct stat sb)
{
    if (S_ISLNK(sb.st_mode) && stat(dest, &sb) != 0)
        return 0;
    return S_ISCHR(sb.st_mode) || S_ISFIFO(sb.st_mode);
}

/* Opens the target: standard output, a device or pipe (*part stays NULL), or the part beside dest with
 * the name of its record. The descriptor, or -1 after a message with the exit status in *status. */
static int open_target(const args *a, const get_file *f, char **part, char **record, int *older, int *status)
{
    struct stat sb;
    *part = *record = NULL;
    *status = EXIT_CANTCREAT;
    *older = 0;
    if (strcmp(f->dest, "-") == 0)
        return STDOUT_FILENO;
    int there = lstat(f->dest, &sb) == 0;
    if (there && is_stream(f->dest, sb)) {
        int fd = open(f->dest, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            fprintf(stderr, "kpaspnet: cannot write %s: %s\n", f->dest, strerror(errno));
        return fd;
    }
    if (there && !S_ISREG(sb.st_mode))
        return replaceable(f->dest), -1;
    if (there && !a->force && !f->replace) {
        fprintf(stderr, "kpaspnet: %s exists; --force replaces it\n", f->dest);
        return -1;
    }
    *part = part_name(f->dest);
    if (!*part || asprintf(record, "%s.meta", *part) < 0) {
        free(*part), *part = *record = NULL;
        *status = EXIT_INTERNAL;
        return -1;
    }
    int fd = open_part(*part, older);
    if (fd < 0)
        free(*part), *part = NULL, free(*record), *record = NULL;
    return fd;
}

/* Closes the target and puts the part in place or removes it; the status, updated. */
static int close_target(dl *x, get_file *f, int status, int ok, int kept)
{
    const args *a = x->a;
    if (x->fd != STDOUT_FILENO && close(x->fd) != 0 && status == 0) {
        fprintf(stderr, "kpaspnet: cannot write %s: %s\n", x->part ? x->part : f->dest, strerror(errno));
        status = EXIT_IOERR;
    }
    if (!x->part)
        return status;
    if (status == 0) {
        status = finish(a->force || f->replace, x->part, f->dest);
        if (status == 0 && x->record_there)
            unlink(x->record);
    } else if (!kept && !ok) {
        unlink(x->part);
        if (x->record_there)
            unlink(x->record);
    }
    return status;
}

int cli_get_file(const args *a, get_file *f)
{
    int status;
    char *part, *record;
    f->got = 0;
    f->not_modified = f->no_space = 0;
    struct stat sb;
    if (f->ask_first && lstat(f->dest, &sb) == 0 && S_ISREG(sb.st_mode) && still_same(f, &sb))
        return f->not_modified = 1, 0;
    int older;
    int fd = open_target(a, f, &part, &record, &older, &status);
    if (fd < 0)
        return status;
    dl x = {.a = a,
            .label = f->label,
            .part = part,
            .record = record,
            .f = f,
            .fd = fd,
            .record_there = older,
            .progress = !a->quiet && !f->on_bytes && isatty(STDERR_FILENO),
            .started = cli_now()};
    if (part && a->resume)
        plan_resume(&x);
    char errbuf[CURL_ERROR_SIZE] = "";
    long st;
    CURLcode rc = transfer(&x, f->url, f->auth, &st, errbuf);
    if (x.restart) {
        note(&x, "the server did not continue it (the file changed, or ranges are not served)");
        x.have = 0;
        x.restart = x.refused = 0;
        errbuf[0] = '\0';
        rc = transfer(&x, f->url, f->auth, &st, errbuf);
    }
    int ok = !x.write_failed && rc == CURLE_OK && ok_status(st);
    int kept = part && !ok && keep_part(&x);
    validator v;
    status = outcome(&x, rc, st, errbuf, kept && (x.touched ? x.resumable : read_record(record, &v) == 0));
    f->no_space = x.write_failed && disk_gone(x.write_errno);
    if (ok && part)
        set_time(&x);
    status = close_target(&x, f, status, ok, kept);
    free(part);
    free(record);
    return status;
}

/* The stream-URL answer for ent in a buffer sized from its inputs (malloc'd; the caller wipes it), or
 * NULL. The answer is the settings' URL with the path percent-encoded and an Authorization value of the
 * settings' credentials, so this room holds it; any answer that does not fit, or a refusal, takes the
 * general road. A mirror asks once per file: the general road's first buffer is far larger, and
 * mapping and unmapping it for every file cost more than the file's own transfer on a fast server. */
static char *stream_answer(const char *settings, const char *ent)
{
    size_t cap = 2 * strlen(settings) + 3 * strlen(ent) + 512;
    char *buf = cap < INT_MAX ? malloc(cap) : NULL;
    if (buf && kpaspnet_stream_url(settings, ent, buf, (int)cap) != KPRCH_OK) {
        explicit_bzero(buf, cap); /* a refused call may have written a part of the answer */
        free(buf);
        buf = NULL;
    }
    return buf;
}

int cli_stream_url(const args *a, const char *settings, const char *path, char **url, char **auth)
{
    static const char *const keys[] = {"path"};
    char *ent = cli_json_object(keys, &path, 1), *text = NULL, *err = NULL;
    *url = *auth = NULL;
    if (!ent)
        return cli_usage_error("get", "PATH must be valid UTF-8 text", NULL);
    int rc = (text = stream_answer(settings, ent)) ? KPRCH_OK
                                                   : cli_run_op(kpaspnet_stream_url, settings, ent, 0, &text, &err);
    free(ent);
    if (rc != KPRCH_OK) {
        cli_report_failure(a, path, rc, err);
        free(err);
        return cli_exit_of(rc);
    }
    yyjson_doc *d = yyjson_read(text, strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(d);
    const char *u = yyjson_get_str(yyjson_obj_get(root, "url"));
    const char *h = yyjson_get_str(yyjson_obj_get(yyjson_obj_get(root, "headers"), "Authorization"));
    *url = u ? strdup(u) : NULL;
    *auth = h ? strdup(h) : NULL;
    yyjson_doc_free(d);
    cli_wipe_free(text);
    free(err);
    return *url ? 0 : EXIT_INTERNAL;
}

const char *cli_base_name(const char *path)
{
    size_t n = strlen(path);
    while (n && path[n - 1] == '/')
        n--;
    const char *s = path + n;
    while (s > path && s[-1] != '/')
        s--;
    return s;
}

/* -o DIR/ or -o DIR (an existing folder): the file goes into that folder under its own name. The
 * target (malloc'd, or NULL out of memory). */
static char *target_of(const char *output, const char *name)
{
    struct stat sb;
    size_t n = strlen(output);
    char *t = NULL;
    int into =
        (n && output[n - 1] == '/') || (strcmp(output, "-") != 0 && stat(output, &sb) == 0 && S_ISDIR(sb.st_mode));
    if (!into)
        return strdup(output);
    if (n && output[n - 1] == '/' && mkdir(output, 0755) != 0 && errno != EEXIST)
        fprintf(stderr, "kpaspnet: cannot create %s: %s\n", output, strerror(errno));
    return asprintf(&t, "%s%s%s", output, n && output[n - 1] == '/' ? "" : "/", name) < 0 ? NULL : t;
}

/* The command that goes on where this one stopped, for the hint after Ctrl-C. */
void cli_resume_hint(const args *a)
{
    fputs("\r\033[K", stderr);
    if (!isatty(STDERR_FILENO))
        fputc('\n', stderr);
    fputs("kpaspnet: interrupted; to go on where it stopped: kpaspnet --continue", stderr);
    const char *vals[] = {a->user, a->cacert};
    const char *names[] = {"--user", "--cacert"};
    for (int k = 0; k < 2; k++)
        if (vals[k])
            fprintf(stderr, " %s ", names[k]), cli_put_quoted(vals[k], stderr);
    if (a->insecure)
        fputs(" --insecure", stderr);
    if (a->jobs != 4)
        fprintf(stderr, " --jobs %d", a->jobs);
    if (a->max_depth >= 0)
        fprintf(stderr, " --max-depth %d", a->max_depth);
    for (int k = 0; k < a->ninclude; k++)
        fputs(" --include ", stderr), cli_put_quoted(a->include[k], stderr);
    for (int k = 0; k < a->nexclude; k++)
        fputs(" --exclude ", stderr), cli_put_quoted(a->exclude[k], stderr);
    fputs(a->recursive ? " -R get" : " get", stderr);
    for (int k = 0; k < a->npos; k++)
        fputc(' ', stderr), cli_put_quoted(a->pos[k], stderr);
    if (a->output)
        fputs(" -o ", stderr), cli_put_quoted(a->output, stderr);
    fputc('\n', stderr);
}

/* s for a shell: as it is when it holds only safe bytes, else in single quotes. */
void cli_put_quoted(const char *s, FILE *f)
{
    if (*s && strspn(s, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./:@%+=,") == strlen(s)) {
        fputs(s, f);
        return;
    }
    fputc('\'', f);
    for (; *s; s++)
        if (*s == '\'')
            fputs("'\\''", f);
        else
            fputc(*s, f);
    fputc('\'', f);
}

int cli_run_get(const args *a, const char *settings)
{
    if (a->recursive)
        return cli_mirror(a, settings);
    const char *path = a->pos[1];
    const char *name = cli_base_name(path);
    if (!*name)
        return cli_usage_error("get", "PATH names no file: ", path);
    char *dest = a->output ? target_of(a->output, name) : strdup(name), *url, *auth;
    if (!dest)
        return EXIT_INTERNAL;
    int rc = cli_stream_url(a, settings, path, &url, &auth);
    if (rc == 0) {
        get_file f = {.url = url, .auth = auth, .dest = dest, .label = path, .size = -1, .mtime_ms = -1};
        cli_catch_interrupt();
        rc = cli_get_file(a, &f);
        if (rc == 130)
            cli_resume_hint(a);
    }
    free(url);
    cli_wipe_free(auth);
    free(dest);
    return rc;
}
