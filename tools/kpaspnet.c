/* kpaspnet: command-line front end of the ASPNET listing source. A thin program over the public API:
 * it builds the settings JSON from its arguments, calls one operation and prints the answer.
 *
 * Exit status: 0 on success; the negated KPRCH_ code on a refused operation (1 auth, 2 not found,
 * 3 rate limited, 4 network, 5 protocol, 6 not supported, 7 refused write, 8 config, 9 buffer);
 * 64 for a usage error, 66 for an input file that cannot be read, 70 for an internal failure. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

#include "kpaspnet.h"

#define TOOL_VERSION "1.0.0"

enum { EXIT_USAGE = 64, EXIT_NOINPUT = 66, EXIT_INTERNAL = 70 };

/* A page is refused above 16 MiB; one byte more is enough for the library to say so. */
#define PAGE_READ_MAX (16u * 1024u * 1024u + 1u)
/* Where the answer buffer starts (room for some 5000 listed entries, so an ordinary folder takes one
 * request); it grows to the size the library reports. */
#define FIRST_CAP (1 << 20)
#define MAX_TRIES 4

static const char usage_text[] =
    "Usage: kpaspnet [OPTIONS] COMMAND ARGS...\n"
    "\n"
    "Commands:\n"
    "  list URL [FOLDER]      list a folder below the source URL (the source URL itself by default)\n"
    "  validate URL           check the source and print the settings to store\n"
    "  stat URL PATH          ask the server for the first byte of one file\n"
    "  stream-url URL PATH    print the playable URL of one file (and its Authorization header)\n"
    "  parse FILE PAGE_URL    parse a saved listing page (FILE - reads standard input)\n"
    "\n"
    "URL is the source's folder URL (http or https). PATH and FOLDER are paths below it, as the\n"
    "\"path\" of a listed item gives them.\n"
    "\n"
    "Options:\n"
    "  --user NAME            user name for HTTP authentication; the password is read from the\n"
    "                         environment variable KPASPNET_PASSWORD or, on a terminal, prompted for\n"
    "                         without echo (never taken from the command line)\n"
    "  --date-order dmy|mdy   how to read numeric dates that leave day and month open\n"
    "  --id ID                the source's identifier (validate then keeps it)\n"
    "  --full                 print the full result document of the result channel\n"
    "  --pretty               indented JSON\n"
    "  --table                (list, parse) a table: type, size, local time, name\n"
    "  --help                 this text\n"
    "  --version              versions of the tool and of the library\n"
    "  --                     ends the options (for a PATH or FOLDER that begins with '-')\n"
    "\n"
    "Exit status: 0 success; 1 auth refused, 2 not found, 3 rate limited, 4 network or server error,\n"
    "5 protocol (unusable answer), 6 not supported, 7 write refused, 8 bad settings or arguments,\n"
    "9 output buffer too small; 64 usage error, 66 input file unreadable, 70 internal failure.\n"
    "Errors are written to standard error.\n";

typedef struct args {
    const char *cmd;
    const char *pos[3];
    int npos;
    const char *user;
    const char *id;
    const char *date_order;
    int full, pretty, table;
} args;

/* Every operation as (a, b, out, cap); validate ignores b. */
typedef int (*op_fn)(const char *a, const char *b, char *out, int cap);

static int op_validate(const char *settings, const char *unused, char *out, int cap)
{
    (void)unused;
    return kpaspnet_validate(settings, out, cap);
}

static int usage_error(const char *msg, const char *detail)
{
    fprintf(stderr, "kpaspnet: %s%s\nTry 'kpaspnet --help'.\n", msg, detail ? detail : "");
    return EXIT_USAGE;
}

/* Overwrites a secret before its memory goes back to the allocator. */
static void wipe_free(char *p)
{
    if (p) {
        explicit_bzero(p, strlen(p));
        free(p);
    }
}

/***  Arguments  ***/

/* The value of option `name` at argv[*i], as "--name VALUE" or "--name=VALUE"; NULL when absent. */
static const char *opt_value(int argc, char **argv, int *i, const char *name, int *missing)
{
    const char *a = argv[*i];
    size_t n = strlen(name);
    if (strncmp(a, name, n) != 0)
        return NULL;
    if (a[n] == '=')
        return a + n + 1;
    if (a[n] != '\0')
        return NULL;
    if (*i + 1 >= argc) {
        *missing = 1;
        return NULL;
    }
    return argv[++*i];
}

/* 0, or an exit status after an error message; -1 asks main to stop with 0 (--help, --version). */
static int parse_args(int argc, char **argv, args *a)
{
    int only_pos = 0;
    memset(a, 0, sizeof *a);
    for (int i = 1; i < argc; i++) {
        const char *s = argv[i], *v;
        int missing = 0;
        if (only_pos || s[0] != '-' || s[1] == '\0') {
            if (!a->cmd)
                a->cmd = s;
            else if (a->npos < 3)
                a->pos[a->npos++] = s;
            else
                return usage_error("too many arguments: ", s);
            continue;
        }
        if (strcmp(s, "--") == 0) {
            only_pos = 1;
        } else if (strcmp(s, "--help") == 0 || strcmp(s, "-h") == 0) {
            fputs(usage_text, stdout);
            return -1;
        } else if (strcmp(s, "--version") == 0) {
            printf("kpaspnet %s (library %s, runtime type %s, caps %d)\n", TOOL_VERSION, kpaspnet_version(),
                   kpaspnet_runtime_type(), kpaspnet_caps());
            return -1;
        } else if (strcmp(s, "--full") == 0) {
            a->full = 1;
        } else if (strcmp(s, "--pretty") == 0) {
            a->pretty = 1;
        } else if (strcmp(s, "--table") == 0) {
            a->table = 1;
        } else if ((v = opt_value(argc, argv, &i, "--user", &missing))) {
            a->user = v;
        } else if ((v = opt_value(argc, argv, &i, "--id", &missing))) {
            a->id = v;
        } else if ((v = opt_value(argc, argv, &i, "--date-order", &missing))) {
            if (strcmp(v, "dmy") != 0 && strcmp(v, "mdy") != 0)
                return usage_error("--date-order takes dmy or mdy, not ", v);
            a->date_order = v;
        } else if (missing) {
            return usage_error("option needs a value: ", s);
        } else {
            return usage_error("unknown option: ", s);
        }
    }
    return 0;
}

/* Checks the command and its argument count. */
static int check_command(const args *a)
{
    static const struct {
        const char *name;
        int min, max;
    } cmds[] = {{"list", 1, 2}, {"validate", 1, 1}, {"stat", 2, 2}, {"stream-url", 2, 2}, {"parse", 2, 2}};
    if (!a->cmd)
        return usage_error("no command given", NULL);
    for (size_t k = 0; k < sizeof cmds / sizeof cmds[0]; k++) {
        if (strcmp(a->cmd, cmds[k].name) != 0)
            continue;
        if (a->npos < cmds[k].min || a->npos > cmds[k].max)
            return usage_error("wrong number of arguments for ", a->cmd);
        if (a->table && strcmp(a->cmd, "list") != 0 && strcmp(a->cmd, "parse") != 0)
            return usage_error("--table applies to list and parse, not ", a->cmd);
        if (strcmp(a->cmd, "parse") == 0 && (a->user || a->id || a->date_order))
            return usage_error("parse takes no settings (--user, --id, --date-order)", NULL);
        return 0;
    }
    return usage_error("unknown command: ", a->cmd);
}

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
static char *json_object(const char *const *keys, const char *const *vals, int n)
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

/* The settings JSON for a, or NULL with an exit status in *status. The caller wipes and frees it. */
static char *build_settings(const args *a, int *status)
{
    const char *url = a->pos[0];
    char *owned = NULL, *pass = NULL;
    if (a->user) {
        const char *msg = NULL;
        pass = read_password(a->user);
        if (!pass) {
            *status = usage_error("--user needs a password: set KPASPNET_PASSWORD or run on a terminal", NULL);
            return NULL;
        }
        owned = url_with_user(url, a->user, pass, &msg);
        wipe_free(pass);
        if (!owned) {
            *status = usage_error(msg, NULL);
            return NULL;
        }
        url = owned;
    }
    static const char *const keys[] = {"URL", "ID", "DateOrder"};
    const char *vals[] = {url, a->id, a->date_order};
    char *s = json_object(keys, vals, 3);
    wipe_free(owned);
    if (!s)
        *status = usage_error("the URL, --id and --user must be valid UTF-8 text", NULL);
    return s;
}

/***  Input  ***/

/* The whole file (or standard input for "-"), NUL-terminated, at most PAGE_READ_MAX bytes. */
static char *read_page(const char *path)
{
    int fd = strcmp(path, "-") == 0 ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    size_t cap = 65536, n = 0;
    char *buf = malloc(cap + 1);
    while (buf && n < PAGE_READ_MAX) {
        if (n == cap) {
            size_t nc = cap * 2 > PAGE_READ_MAX ? PAGE_READ_MAX : cap * 2;
            char *nb = realloc(buf, nc + 1);
            if (!nb) {
                free(buf);
                buf = NULL;
                errno = ENOMEM;
                break;
            }
            buf = nb;
            cap = nc;
        }
        ssize_t r = read(fd, buf + n, cap - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            int e = errno;
            free(buf);
            buf = NULL;
            errno = e;
            break;
        }
        if (r == 0)
            break;
        n += (size_t)r;
    }
    int e = errno;
    if (fd != STDIN_FILENO)
        close(fd);
    errno = e; /* the read's error, for the message */
    if (buf)
        buf[n] = '\0';
    return buf;
}

/***  Calling an operation  ***/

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

/* Runs op and leaves in *text the document to print (the answer, or with `full` the result channel's
 * document) and in *err the error text of a failure. Returns the operation's status. A -9 success is
 * not retried blindly: the library names the size it needs, the buffer grows to exactly that, and the
 * call is repeated (a listing may grow in between, hence a few tries). With `full` the result channel
 * already holds the whole document, so no second call is made. */
static int run_op(op_fn op, const char *a, const char *b, int full, char **text, char **err)
{
    size_t cap = FIRST_CAP;
    char *buf = NULL;
    int rc = KPRCH_E_BUFFER;
    *text = *err = NULL;
    for (int t = 0; t < MAX_TRIES; t++) {
        char *nb = realloc(buf, cap);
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
            *text = buf;
        }
        return rc;
    }
    *err = strdup(kpaspnet_last_error());
    if (full)
        *text = strdup(kpaspnet_result_json());
    free(buf);
    return rc;
}

/***  Output  ***/

/* A size in human units: "512 B", "4.2 KiB", ...; "-" when unknown. */
static void human_size(long long n, char *b, size_t bn)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (n < 0) {
        snprintf(b, bn, "-");
        return;
    }
    if (n < 1024) {
        snprintf(b, bn, "%lld B", n);
        return;
    }
    double v = (double)n / 1024.0;
    int u = 0;
    while (v >= 1023.95 && u < 5) {
        v /= 1024.0;
        u++;
    }
    snprintf(b, bn, "%.1f %s", v, units[u]);
}

/* A time in the local time zone, "YYYY-MM-DD HH:MM"; "-" when unknown. */
static void local_time(long long ms, char *b, size_t bn)
{
    struct tm tm;
    long long s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    time_t t = (time_t)s;
    if (ms == -1 || !localtime_r(&t, &tm) || !strftime(b, bn, "%Y-%m-%d %H:%M", &tm))
        snprintf(b, bn, "-");
}

/* Writes a name for a terminal: control bytes (C0, DEL and the UTF-8 form of C1) become '?', so a
 * server cannot send escape sequences to the reader's terminal through a file name. */
static void put_name(const char *s, size_t n, FILE *f)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == 0x7f) {
            fputc('?', f);
        } else if (c == 0xc2 && i + 1 < n && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9f) {
            fputc('?', f);
            i++;
        } else {
            fputc(c, f);
        }
    }
}

/* The integer member key of o, or -1 when it is missing or not an integer. */
static long long int_or_unknown(yyjson_val *o, const char *key)
{
    yyjson_val *v = yyjson_obj_get(o, key);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
}

static int print_table(const char *json)
{
    yyjson_doc *d = yyjson_read(json, strlen(json), 0);
    yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
    if (!yyjson_is_arr(items)) {
        yyjson_doc_free(d);
        fprintf(stderr, "kpaspnet: the answer has no item list\n");
        return EXIT_INTERNAL;
    }
    long long total = 0;
    size_t folders = 0, files = 0, idx, max;
    yyjson_val *it;
    printf("%-4s %10s  %-16s  %s\n", "TYPE", "SIZE", "MODIFIED", "NAME");
    yyjson_arr_foreach(items, idx, max, it) {
        yyjson_val *name = yyjson_obj_get(it, "name");
        int dir = yyjson_is_true(yyjson_obj_get(it, "folder"));
        long long size = int_or_unknown(it, "size"), mt = int_or_unknown(it, "mtime_ms");
        char sz[32], tm[64];
        human_size(dir ? -1 : size, sz, sizeof sz);
        local_time(mt, tm, sizeof tm);
        printf("%-4s %10s  %-16s  ", dir ? "dir" : "file", sz, tm);
        put_name(yyjson_get_str(name) ? yyjson_get_str(name) : "", yyjson_get_len(name), stdout);
        fputs(dir ? "/\n" : "\n", stdout);
        if (dir) {
            folders++;
        } else {
            files++;
            if (size > 0)
                total += size;
        }
    }
    char tsz[32];
    human_size(total, tsz, sizeof tsz);
    printf("%zu %s, %zu %s, %s in files\n", folders, folders == 1 ? "folder" : "folders", files,
           files == 1 ? "file" : "files", tsz);
    yyjson_doc_free(d);
    return 0;
}

static int print_json(const char *json, int pretty)
{
    if (!pretty) {
        puts(json);
        return 0;
    }
    yyjson_doc *d = yyjson_read(json, strlen(json), 0);
    char *s = d ? yyjson_write(d, YYJSON_WRITE_PRETTY_TWO_SPACES, NULL) : NULL;
    yyjson_doc_free(d);
    if (!s) {
        fprintf(stderr, "kpaspnet: cannot indent the answer\n");
        return EXIT_INTERNAL;
    }
    puts(s);
    free(s);
    return 0;
}

/***  Main  ***/

/* Runs the parsed command; returns the exit status. */
static int run(const args *a)
{
    op_fn op;
    const char *first, *second;
    char *owned_first = NULL, *owned_second = NULL;
    int status = 0, secret = 0;

    if (strcmp(a->cmd, "parse") == 0) {
        owned_first = read_page(a->pos[0]);
        if (!owned_first) {
            fprintf(stderr, "kpaspnet: cannot read %s: %s\n", a->pos[0], strerror(errno));
            return EXIT_NOINPUT;
        }
        op = kpaspnet_parse;
        first = owned_first;
        second = a->pos[1];
    } else {
        owned_first = build_settings(a, &status);
        if (!owned_first)
            return status;
        hide_password((char *)a->pos[0]);
        secret = 1;
        first = owned_first;
        second = a->npos > 1 ? a->pos[1] : NULL;
        if (strcmp(a->cmd, "list") == 0) {
            op = kpaspnet_list;
        } else if (strcmp(a->cmd, "validate") == 0) {
            op = op_validate;
        } else if (strcmp(a->cmd, "stat") == 0) {
            op = kpaspnet_stat;
        } else {
            static const char *const keys[] = {"path"};
            owned_second = json_object(keys, &a->pos[1], 1);
            if (!owned_second) {
                wipe_free(owned_first);
                return usage_error("PATH must be valid UTF-8 text", NULL);
            }
            op = kpaspnet_stream_url;
            second = owned_second;
        }
    }

    char *text, *err;
    int rc = run_op(op, first, second, a->full, &text, &err);
    if (secret)
        wipe_free(owned_first);
    else
        free(owned_first);
    free(owned_second);

    if (rc == KPRCH_OK) {
        status = !text ? EXIT_INTERNAL : a->table ? print_table(text) : print_json(text, a->pretty);
        if (!text)
            fprintf(stderr, "kpaspnet: out of memory\n");
    } else {
        if (text)
            print_json(text, a->pretty);
        fprintf(stderr, "kpaspnet: %s\n", err && *err ? err : "operation failed");
        status = rc < 0 && rc >= -9 ? -rc : EXIT_INTERNAL;
    }
    /* a stream URL answer may hold the Authorization value */
    wipe_free(text);
    free(err);
    if (fflush(stdout) != 0) {
        fprintf(stderr, "kpaspnet: cannot write the answer: %s\n", strerror(errno));
        return EXIT_INTERNAL;
    }
    return status;
}

int main(int argc, char **argv)
{
    args a;
    int rc = parse_args(argc, argv, &a);
    if (rc == -1)
        return fflush(stdout) == 0 ? 0 : EXIT_INTERNAL;
    if (rc)
        return rc;
    rc = check_command(&a);
    if (rc)
        return rc;
    return run(&a);
}
