/* cli_call.c: the settings a command builds, the library calls, and what their failures tell the user. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <yyjson.h>

#include "cli.h"
#include "kpaspnet.h"

/* Overwrites a secret before its memory goes back to the allocator. */
void cli_wipe_free(char *p)
{
    if (p) {
        explicit_bzero(p, strlen(p));
        free(p);
    }
}
#define wipe_free cli_wipe_free

/***  Settings  ***/

/* The terminal whose echo is off while the password is typed, and its settings to restore. */
static volatile sig_atomic_t g_tty = -1;
static struct termios g_tty_old;

/* Ctrl-C at the prompt must not leave the terminal without echo. */
static void restore_tty(int sig)
{
    if (g_tty >= 0)
        tcsetattr(g_tty, TCSAFLUSH, &g_tty_old);
    signal(sig, SIG_DFL);
    raise(sig);
}

static const int tty_sigs[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

static void guard_tty(int fd, const struct termios *old)
{
    g_tty_old = *old;
    g_tty = fd;
    for (size_t i = 0; i < sizeof tty_sigs / sizeof tty_sigs[0]; i++)
        signal(tty_sigs[i], restore_tty);
}

static void unguard_tty(void)
{
    for (size_t i = 0; i < sizeof tty_sigs / sizeof tty_sigs[0]; i++)
        signal(tty_sigs[i], SIG_DFL);
    g_tty = -1;
}

/* The password of --user: KPASPNET_PASSWORD when set (even empty), else a prompt on the terminal with
 * echo off. NULL when neither is available. The caller wipes and frees it. */
static char *read_password(const char *user)
{
    const char *env = getenv("KPASPNET_PASSWORD");
    if (env)
        return strdup(env);
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct termios old, quiet;
    int have_tio = tcgetattr(fd, &old) == 0;
    if (have_tio) {
        quiet = old;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        quiet.c_lflag |= ICANON;
        guard_tty(fd, &old);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    char prompt[320];
    int pn = snprintf(prompt, sizeof prompt, "Password for %.256s: ", user);
    if (pn > 0 && write(fd, prompt, (size_t)pn) < 0) {
        /* the prompt is a courtesy; reading goes on */
    }
    char line[1024];
    size_t n = 0;
    int ok = 0;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (c == '\n') {
            ok = 1;
            break;
        }
        if (n + 1 < sizeof line)
            line[n++] = c;
    }
    line[n] = '\0';
    if (have_tio) {
        tcsetattr(fd, TCSAFLUSH, &old);
        unguard_tty();
    }
    if (write(fd, "\n", 1) < 0) {
        /* ignored, as above */
    }
    close(fd);
    char *p = ok ? strdup(line) : NULL;
    explicit_bzero(line, sizeof line);
    return p;
}

/* The authority of url (what follows "://", *len bytes up to the path, query or fragment); NULL when
 * url has no "://". */
static const char *authority(const char *url, size_t *len)
{
    const char *sep = strstr(url, "://");
    if (!sep)
        return NULL;
    *len = strcspn(sep + 3, "/?#");
    return sep + 3;
}

/* url with "user:password@" (each part percent-encoded) put in front of its host. A URL without "://"
 * comes back unchanged, for the library to refuse it. NULL with *msg set when the URL already has user
 * information or memory runs out. */
static char *url_with_user(const char *url, const char *user, const char *pass, const char **msg)
{
    size_t alen;
    const char *host = authority(url, &alen);
    if (!host)
        return strdup(url);
    if (memchr(host, '@', alen)) {
        *msg = "the URL already carries user information; give it there or with --user, not both";
        return NULL;
    }
    char *eu = korvalin_percent_encode(user);
    char *ep = korvalin_percent_encode(pass);
    char *r = NULL;
    if (eu && ep) {
        size_t n = (size_t)(host - url) + strlen(eu) + 1 + strlen(ep) + 1 + strlen(host) + 1;
        r = malloc(n);
        if (r)
            snprintf(r, n, "%.*s%s:%s@%s", (int)(host - url), url, eu, ep, host);
    }
    free(eu);
    wipe_free(ep);
    if (!r)
        *msg = "out of memory";
    return r;
}

/* Blanks the password of a user:password@ URL in place. Used on the command line's own copy once the
 * settings are built, so other users listing processes no longer see it (the window until then is
 * short; --user with KPASPNET_PASSWORD has none). */
static void hide_password(char *url)
{
    size_t alen;
    char *host = (char *)authority(url, &alen);
    if (!host)
        return;
    char *at = memchr(host, '@', alen);
    char *colon = at ? memchr(host, ':', (size_t)(at - host)) : NULL;
    if (colon)
        memset(colon + 1, '*', (size_t)(at - colon - 1));
}

/* A JSON object {"k0":v0,...} of the non-NULL values, written by yyjson so every text is escaped.
 * The values are referenced, not copied, so a secret among them exists only in the caller's buffer
 * and in the returned text. NULL when a text is not valid UTF-8 or memory runs out. */
char *cli_json_object(const char *const *keys, const char *const *vals, int n)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(NULL);
    if (!d)
        return NULL;
    yyjson_mut_val *o = yyjson_mut_obj(d);
    char *s = NULL;
    if (o) {
        int ok = 1;
        yyjson_mut_doc_set_root(d, o);
        for (int k = 0; k < n && ok; k++)
            if (vals[k])
                ok = yyjson_mut_obj_add_str(d, o, keys[k], vals[k]);
        if (ok)
            s = yyjson_mut_write(d, 0, NULL);
    }
    yyjson_mut_doc_free(d);
    return s;
}

/* Set when the credentials came from a netrc file, for the message when they are refused. */
static int g_from_netrc;

/* The host of url (no user information, port or brackets) into host; 0, or -1 when it has none. */
static int url_host(const char *url, char *host, size_t cap)
{
    size_t alen;
    const char *h = authority(url, &alen);
    if (!h)
        return -1;
    const char *at = memchr(h, '@', alen);
    if (at)
        alen -= (size_t)(at + 1 - h), h = at + 1;
    size_t n = h[0] == '[' ? strcspn(h + 1, "]") : strcspn(h, ":/?#");
    if (h[0] == '[')
        h++;
    if (n == 0 || n >= cap || n > alen)
        return -1;
    memcpy(host, h, n);
    host[n] = '\0';
    return 0;
}

int cli_has_credentials(const args *a)
{
    size_t alen;
    const char *host = a->npos ? authority(a->pos[0], &alen) : NULL;
    return a->user || g_from_netrc || (host && memchr(host, '@', alen));
}

/* The netrc file to read: --netrc-file, else ~/.netrc when there is one; NULL for none. *buf holds it. */
static const char *netrc_path(const args *a, char *buf, size_t cap)
{
    if (a->netrc_file)
        return a->netrc_file;
    const char *home = getenv("HOME");
    if (!home || !*home || (size_t)snprintf(buf, cap, "%s/.netrc", home) >= cap)
        return NULL;
    return access(buf, F_OK) == 0 ? buf : NULL;
}

/* Credentials for the URL's host from the netrc file (the login given, if one is): 0 with *user and
 * *pass set (the caller wipes the password), 0 with both NULL when the file has none, or an exit
 * status after a message when the file cannot be read. */
static int netrc_credentials(const args *a, const char *url, char **user, char **pass)
{
    char pathbuf[4096], host[256];
    const char *path = netrc_path(a, pathbuf, sizeof pathbuf);
    *user = *pass = NULL;
    if (!path || url_host(url, host, sizeof host) != 0)
        return 0;
    if (cli_netrc_lookup(path, host, a->user, user, pass) < 0) {
        fprintf(stderr, "kpaspnet: cannot read the netrc file %s: %s\n", path, strerror(errno));
        return EXIT_NOINPUT;
    }
    g_from_netrc = *pass != NULL;
    return 0;
}

char *cli_settings(const args *a, int *status)
{
    const char *url = a->pos[0];
    char *owned = NULL, *pass = NULL, *user = NULL;
    size_t alen;
    const char *host = authority(url, &alen);
    /* credentials in the URL come first, then --user with KPASPNET_PASSWORD, then the netrc file (for
     * --user's login, or any), then the prompt for --user */
    if (!(host && memchr(host, '@', alen)) && !(a->user && getenv("KPASPNET_PASSWORD"))) {
        if ((*status = netrc_credentials(a, url, &user, &pass)) != 0)
            return NULL;
    }
    if (a->user && !pass) {
        free(user);
        user = NULL;
        pass = read_password(a->user);
        if (!pass) {
            *status =
                cli_usage_error(NULL, "--user needs a password: set KPASPNET_PASSWORD or run on a terminal", NULL);
            return NULL;
        }
    }
    if (pass) {
        const char *msg = NULL;
        owned = url_with_user(url, a->user ? a->user : user, pass, &msg);
        wipe_free(pass);
        free(user);
        if (!owned) {
            *status = cli_usage_error(NULL, msg, NULL);
            return NULL;
        }
        url = owned;
    }
    static const char *const keys[] = {"URL", "ID", "DateOrder"};
    const char *vals[] = {url, a->id, a->date_order};
    char *s = cli_json_object(keys, vals, 3);
    wipe_free(owned);
    if (!s)
        *status = cli_usage_error(NULL, "the URL, --id and --user must be valid UTF-8 text", NULL);
    else
        hide_password((char *)a->pos[0]);
    return s;
}

/* A path refused before anything is sent: "." and ".." segments and control characters have no
 * meaning below a source URL. */
int cli_check_path(const char *cmd, const char *path)
{
    for (const char *p = path; *p;) {
        size_t n = strcspn(p, "/");
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return cli_usage_error(cmd, "a path may not hold \".\" or \"..\" segments: ", path);
        p += n + (p[n] == '/');
    }
    for (const unsigned char *p = (const unsigned char *)path; *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return cli_usage_error(cmd, "a path may not hold control characters", NULL);
    return 0;
}

/***  Calls  ***/

/* Room for the largest answers (100 000 entries with long names) from the start, so a folder takes one
 * request: malloc maps this lazily, and only the pages the answer fills are ever touched. Where the
 * system refuses that much address space, the buffer starts small and grows to the size named. */
#define FIRST_CAP (256 << 20)
#define SMALL_CAP (1 << 20)

/* A first answer buffer: FIRST_CAP, or SMALL_CAP when that cannot be had; NULL out of memory. */
static char *first_buffer(size_t *cap)
{
    char *p = malloc(FIRST_CAP);
    *cap = p ? FIRST_CAP : SMALL_CAP;
    return p ? p : malloc(SMALL_CAP);
}
#define MAX_TRIES 3

/* The byte count of a "output buffer too small: N bytes needed" report, or 0 for any other text. */
static size_t needed_bytes(const char *err)
{
    static const char head[] = "output buffer too small: ";
    if (strncmp(err, head, sizeof head - 1) != 0)
        return 0;
    char *end;
    errno = 0;
    unsigned long long n = strtoull(err + sizeof head - 1, &end, 10);
    if (errno || strcmp(end, " bytes needed") != 0 || n > (unsigned long long)INT_MAX)
        return 0;
    return (size_t)n;
}

/* The answer in buf (of cap bytes) followed by the zero bytes the in-place item reader needs after it
 * (cli_answer_items); NULL, with buf freed, out of memory. */
static char *pad_answer(char *buf, size_t cap)
{
    size_t n = strlen(buf);
    if (n + 1 + YYJSON_PADDING_SIZE > cap) {
        char *nb = realloc(buf, n + 1 + YYJSON_PADDING_SIZE);
        if (!nb) {
            free(buf);
            return NULL;
        }
        buf = nb;
    }
    memset(buf + n, 0, 1 + YYJSON_PADDING_SIZE);
    return buf;
}

/* Runs op and leaves in *text the document to print (the answer, or with `full` the result channel's
 * document) and in *err the error text of a failure. Returns the operation's status. The first buffer
 * is large enough for any answer the library can give; should one still not fit, it grows to the size
 * the library names. With `full` the result channel already holds the whole document. */
int cli_run_op(op_fn op, const char *a, const char *b, int full, char **text, char **err)
{
    size_t cap = 0;
    char *buf = first_buffer(&cap);
    int rc = KPRCH_E_BUFFER;
    *text = *err = NULL;
    for (int t = 0; t < MAX_TRIES; t++) {
        char *nb = t == 0 ? buf : realloc(buf, cap);
        if (!nb) {
            free(buf);
            *err = strdup("out of memory for the answer buffer");
            return KPRCH_E_BUFFER;
        }
        buf = nb;
        rc = op(a, b, buf, (int)cap);
        if (rc != KPRCH_E_BUFFER)
            break;
        size_t need = needed_bytes(kpaspnet_last_error());
        if (need == 0 || need <= cap)
            break;
        if (full) {
            rc = KPRCH_OK;
            break;
        }
        cap = need;
    }
    if (rc == KPRCH_OK) {
        if (full) {
            *text = strdup(kpaspnet_result_json());
            free(buf);
        } else {
            *text = pad_answer(buf, cap);
        }
        return rc;
    }
    *err = strdup(kpaspnet_last_error());
    if (full)
        *text = strdup(kpaspnet_result_json());
    free(buf);
    return rc;
}

int cli_exit_of(int rc)
{
    if (rc == KPRCH_E_CONFIG)
        return EXIT_USAGE; /* the settings come from the arguments */
    return rc < 0 && rc >= -9 ? -rc : EXIT_INTERNAL;
}

void cli_hint_tls(const char *err)
{
    /* libcurl's words for a certificate it cannot verify ("SSL certificate problem: ...") */
    if (err && strstr(err, "certificate"))
        fputs("kpaspnet: the server's certificate is not trusted: give the authority that signed it with "
              "--cacert FILE, or skip the check with --insecure (anyone on the path can then read and change "
              "the traffic)\n",
              stderr);
}

/* The library's message, then what to do about it. */
void cli_report_failure(const args *a, const char *what, int rc, const char *err)
{
    fprintf(stderr, "kpaspnet: %s\n", err && *err ? err : "operation failed");
    if (rc == KPRCH_E_AUTH && !cli_has_credentials(a))
        fputs("kpaspnet: the server asks for credentials: give them with --user NAME "
              "(the password from KPASPNET_PASSWORD or a prompt)\n",
              stderr);
    else if (rc == KPRCH_E_AUTH && g_from_netrc)
        fputs("kpaspnet: the server refused these credentials (from the netrc file)\n", stderr);
    else if (rc == KPRCH_E_AUTH)
        fputs("kpaspnet: the server refused these credentials\n", stderr);
    else if (rc == KPRCH_E_RATE)
        fputs("kpaspnet: the server is rate limiting; try again later or with fewer --jobs\n", stderr);
    else
        cli_hint_tls(err);
    (void)what;
}

/***  Growable arrays  ***/

void *cli_grow(void *v, size_t *cap, size_t need, size_t size, size_t first)
{
    if (need <= *cap)
        return v;
    size_t nc = *cap ? *cap : first ? first : 1;
    while (nc < need && nc <= SIZE_MAX / 2)
        nc *= 2;
    if (nc < need || nc > SIZE_MAX / size)
        return NULL;
    void *nv = realloc(v, nc * size);
    if (nv)
        *cap = nc;
    return nv;
}

/***  Entries  ***/

int entry_push(entry_list *l, const entry *e)
{
    entry *nv = cli_grow(l->v, &l->cap, l->n + 1, sizeof *nv, 64);
    if (!nv)
        return -1;
    l->v = nv;
    l->v[l->n++] = *e;
    return 0;
}

static void entry_free(entry *e)
{
    free(e->name);
    free(e->path);
    free(e->url);
}

void entry_list_free(entry_list *l)
{
    for (size_t i = 0; i < l->n; i++)
        entry_free(&l->v[i]);
    free(l->v);
    memset(l, 0, sizeof *l);
}

int entry_list_move(entry_list *to, entry_list *from)
{
    for (size_t i = 0; i < from->n; i++)
        if (entry_push(to, &from->v[i]) != 0) {
            for (size_t k = i; k < from->n; k++)
                entry_free(&from->v[k]);
            from->n = 0;
            entry_list_free(from);
            return -1;
        }
    to->rejected += from->rejected;
    to->queried += from->queried;
    free(from->v);
    memset(from, 0, sizeof *from);
    return 0;
}

static char *dup_member(yyjson_val *o, const char *key)
{
    yyjson_val *v = yyjson_obj_get(o, key);
    return strndup(yyjson_is_str(v) ? yyjson_get_str(v) : "", yyjson_is_str(v) ? yyjson_get_len(v) : 0);
}

static long long int_or_unknown(yyjson_val *o, const char *key)
{
    yyjson_val *v = yyjson_obj_get(o, key);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
}

/* The "rejected" and "queried" counts of a result's root, added to *out. */
static void add_refused(yyjson_val *root, entry_list *out)
{
    long long rejected = int_or_unknown(root, "rejected"), queried = int_or_unknown(root, "queried");
    if (rejected > 0)
        out->rejected += (size_t)rejected;
    if (queried > 0)
        out->queried += (size_t)queried;
}

/* Item `it` as an entry whose strings point into the answer. */
static entry item_view(yyjson_val *it, int depth)
{
    static char none[] = "";
    yyjson_val *n = yyjson_obj_get(it, "name"), *p = yyjson_obj_get(it, "path"), *u = yyjson_obj_get(it, "url");
    entry e = {yyjson_is_str(n) ? (char *)yyjson_get_str(n) : none,
               yyjson_is_str(p) ? (char *)yyjson_get_str(p) : none,
               yyjson_is_str(u) ? (char *)yyjson_get_str(u) : none,
               yyjson_is_true(yyjson_obj_get(it, "folder")),
               depth,
               int_or_unknown(it, "size"),
               int_or_unknown(it, "mtime_ms")};
    if (e.folder)
        e.size = -1;
    return e;
}

/* The items and the rejected count of a full result document, appended to *out. */
int cli_take_items(const char *doc, int depth, entry_list *out, char **err)
{
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    yyjson_val *root = yyjson_doc_get_root(d), *items = yyjson_obj_get(root, "items"), *it;
    size_t idx, max;
    if (!yyjson_is_arr(items) && !yyjson_is_int(yyjson_obj_get(root, "code"))) {
        yyjson_doc_free(d);
        *err = strdup("the answer has no item list");
        return EXIT_INTERNAL;
    }
    long long code = int_or_unknown(root, "code");
    if (yyjson_is_int(yyjson_obj_get(root, "code")) && code != 0) {
        *err = dup_member(root, "error");
        yyjson_doc_free(d);
        return (int)code;
    }
    add_refused(root, out);
    yyjson_arr_foreach(items, idx, max, it)
    {
        entry e = item_view(it, depth);
        e.name = strdup(e.name);
        e.path = strdup(e.path);
        e.url = strdup(e.url);
        if (!e.name || !e.path || !e.url || entry_push(out, &e) != 0) {
            entry_free(&e);
            yyjson_doc_free(d);
            *err = strdup("out of memory");
            return EXIT_INTERNAL;
        }
    }
    yyjson_doc_free(d);
    return 0;
}

/***  A list answer read item by item  ***/

/* A JSON reader over the answer in place: one small document per value, its memory from `pool`, so a
 * 100 000-item answer costs no document of the whole (that would be 16 bytes a value, more than the
 * answer itself) and no allocation per item. A value too large for the pool is read with malloc. */
typedef struct reader {
    char *p, *end; /* the text still to read; YYJSON_PADDING_SIZE zero bytes follow end */
    yyjson_alc alc;
    char pool[8192]; /* an item is 13 values of 16 bytes; its document fits many times over */
} reader;

static void skip_ws(reader *r)
{
    while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r'))
        r->p++;
}

/* Takes byte c (after any white space); 0 when another byte stands there. */
static int take_byte(reader *r, char c)
{
    skip_ws(r);
    if (r->p >= r->end || *r->p != c)
        return 0;
    r->p++;
    return 1;
}

/* The next value as a document of its own, its strings decoded where they stand (and NUL-terminated
 * there, so they outlive the document); NULL when it is not valid JSON. The caller frees it. */
static yyjson_doc *read_value(reader *r)
{
    skip_ws(r);
    const yyjson_read_flag fl = YYJSON_READ_INSITU | YYJSON_READ_STOP_WHEN_DONE;
    yyjson_read_err e;
    yyjson_doc *d = yyjson_read_opts(r->p, (size_t)(r->end - r->p), fl, &r->alc, &e);
    if (!d && e.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
        d = yyjson_read_opts(r->p, (size_t)(r->end - r->p), fl, NULL, &e);
    if (d)
        r->p += yyjson_doc_get_read_size(d);
    return d;
}

/* The elements of the "items" array at r->p into *out. 0, -1 when they are not an array of objects,
 * -2 out of memory. */
static int read_items(reader *r, entry_list *out)
{
    if (!take_byte(r, '['))
        return -1;
    if (take_byte(r, ']'))
        return 0;
    do {
        yyjson_doc *d = read_value(r);
        yyjson_val *it = yyjson_doc_get_root(d);
        int ok = yyjson_is_obj(it);
        entry e = ok ? item_view(it, 0) : (entry){0};
        yyjson_doc_free(d);
        if (!ok)
            return -1;
        if (entry_push(out, &e) != 0)
            return -2;
    } while (take_byte(r, ','));
    return take_byte(r, ']') ? 0 : -1;
}

int cli_answer_items(char *text, size_t len, entry_list *out, char **err)
{
    reader r;
    r.p = text;
    r.end = text + len;
    yyjson_alc_pool_init(&r.alc, r.pool, sizeof r.pool);
    int found = 0, rc = 0, ok = take_byte(&r, '{') && !take_byte(&r, '}');
    while (ok) {
        yyjson_doc *k = read_value(&r);
        int is_items = yyjson_equals_str(yyjson_doc_get_root(k), "items");
        ok = yyjson_is_str(yyjson_doc_get_root(k)) && take_byte(&r, ':');
        yyjson_doc_free(k);
        if (ok && is_items) {
            found = 1;
            ok = (rc = read_items(&r, out)) == 0;
        } else if (ok) {
            yyjson_doc *v = read_value(&r); /* another member of the answer: passed over */
            ok = v != NULL;
            yyjson_doc_free(v);
        }
        if (ok && !take_byte(&r, ','))
            break;
    }
    if (ok && found && take_byte(&r, '}'))
        return 0;
    *err = strdup(rc == -2 ? "out of memory" : "the answer has no item list");
    return EXIT_INTERNAL;
}

/* The thread's answer buffer, reused from folder to folder (only the pages an answer fills are touched). */
static __thread char *t_buf;
static __thread size_t t_cap;

void cli_call_thread_done(void)
{
    free(t_buf);
    t_buf = NULL;
    t_cap = 0;
}

/* The "rejected" and "queried" counts of the result channel, added to *out, when it still describes this
 * folder's listing: the channel holds the operation that finished last in the process, so another
 * thread's may be there. */
static void rejected_of(const char *folder, size_t count, entry_list *out)
{
    const char *doc = kpaspnet_result_json();
    /* Only the members before the items are read: "items" is the last member, and its name cannot
     * appear inside a string of the members before it (their quotes are escaped). */
    const char *items = doc ? strstr(doc, ",\"items\":") : NULL;
    yyjson_doc *d = NULL;
    if (items) {
        size_t n = (size_t)(items - doc);
        char *head = malloc(n + 2);
        if (head) {
            memcpy(head, doc, n);
            memcpy(head + n, "}", 2);
            d = yyjson_read(head, n + 1, 0);
            free(head);
        }
    } else if (doc) {
        d = yyjson_read(doc, strlen(doc), 0);
    }
    yyjson_val *root = yyjson_doc_get_root(d);
    const char *f = yyjson_get_str(yyjson_obj_get(root, "folder"));
    size_t fl = strlen(folder) - (folder[0] == '/' ? 1 : 0);
    if (f && f[0] == '/' && strncmp(f + 1, folder + (folder[0] == '/'), fl) == 0 && f[1 + fl] == '\0' &&
        int_or_unknown(root, "count") == (long long)count)
        add_refused(root, out);
    yyjson_doc_free(d);
}

/* One list call into the thread's buffer: one request per folder. */
int cli_list_folder(const char *settings, const char *folder, int depth, entry_list *out, char **err)
{
    *err = NULL;
    if (!t_buf) {
        t_buf = first_buffer(&t_cap);
        if (!t_buf) {
            *err = strdup("out of memory for the answer buffer");
            return EXIT_INTERNAL;
        }
    }
    int rc = kpaspnet_list(settings, folder, t_buf, (int)t_cap);
    for (int t = 0; rc == KPRCH_E_BUFFER && t < MAX_TRIES; t++) {
        size_t need = needed_bytes(kpaspnet_last_error());
        char *nb = need > t_cap ? realloc(t_buf, need) : NULL;
        if (!nb)
            break;
        t_buf = nb;
        t_cap = need;
        rc = kpaspnet_list(settings, folder, t_buf, (int)t_cap);
    }
    if (rc != KPRCH_OK) {
        *err = strdup(kpaspnet_last_error());
        return rc;
    }
    size_t before = out->n;
    rc = cli_take_items(t_buf, depth, out, err);
    if (rc == 0)
        rejected_of(folder, out->n - before, out);
    return rc;
}
