/* cli.h: the units of the kpaspnet tool and what they share. The tool is a C program over the public
 * API; it brings its own libcurl transport (cli_transport.c) so that --cacert, --insecure and --timeout
 * reach every request, and so that one thread reuses one connection from folder to folder. */
#ifndef KPASPNET_CLI_H
#define KPASPNET_CLI_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include <curl/curl.h>

/* Exit statuses of the tool's own (1..9 are the negated library codes of a refused operation). */
enum {
    EXIT_USAGE = 64,     /* a usage or argument error, the library's -8 included */
    EXIT_NOINPUT = 66,   /* an input file that cannot be read */
    EXIT_INTERNAL = 70,  /* out of memory, an answer the tool cannot read */
    EXIT_CANTCREAT = 73, /* get: the target exists (no --force) or cannot be created */
    EXIT_IOERR = 74      /* get: writing the file failed */
};

enum out_format { FMT_LIBRARY, FMT_JSON, FMT_NDJSON, FMT_CSV, FMT_TABLE };
enum sort_key { SORT_NONE, SORT_NAME, SORT_SIZE, SORT_TIME };
enum time_style { TS_DEFAULT, TS_ISO, TS_FULL, TS_LOCAL };

#define MAX_POS 3
#define MAX_GLOBS 16
#define MAX_FIELDS 8

/* Fields of an item in the tool's own formats. */
enum field { F_NAME, F_PATH, F_TYPE, F_SIZE, F_MTIME, F_URL, F_DEPTH, F_COUNT };

typedef struct args {
    const char *cmd; /* canonical command name */
    const char *pos[MAX_POS];
    int npos;
    const char *user, *id, *date_order;
    const char *cacert, *output;
    const char *netrc_file; /* NULL: ~/.netrc when it exists */
    int verbose;            /* -v: requests and answers on standard error, -vv: with timings */
    int ignore_case;        /* --include/--exclude ignore case */
    int full, pretty, recursive, insecure, force, resume, utc, bytes, reverse, dirs_first, quiet;
    int dry_run;    /* get -R: say what would be fetched */
    int head_sizes; /* HEAD each listed file whose page gives no size */
    int max_depth;  /* -1: no limit */
    int jobs;
    double timeout; /* seconds for the whole command; 0: none */
    enum out_format format;
    enum sort_key sort;
    enum time_style time_style;
    int fields[MAX_FIELDS], nfields;
    const char *include[MAX_GLOBS], *exclude[MAX_GLOBS];
    int ninclude, nexclude;
} args;

/* One listed entry, as the tool keeps it. Strings are malloc'd; entry_free releases them. */
typedef struct entry {
    char *name, *path, *url;
    int folder;
    int depth;          /* 0 for the items of the folder asked for */
    long long size;     /* bytes, -1 unknown (always -1 for folders) */
    long long mtime_ms; /* Unix ms, -1 unknown */
} entry;

typedef struct entry_list {
    entry *v;
    size_t n, cap;
    size_t rejected; /* names the library could not list (control characters) */
    size_t queried;  /* of those, folders a script opens by query (?dir=sub) */
} entry_list;

/* The commands, one row each in cli_commands: the table gen_help.py writes from kpaspnet.help, which
 * also gives the help, the man page and the bash completion their command lists. A run function gets
 * the parsed command line and, when the command needs the transport, the settings JSON (else NULL);
 * it prints the command's answer and returns the exit status. */
typedef int cli_run_fn(const args *a, const char *settings);
enum {
    CMD_TRANSPORT = 1, /* the settings are made and the tool's transport selected before it runs */
    CMD_PATH = 2       /* FOLDER or PATH (the second argument) is checked before that */
};
struct cli_command {
    const char *name, *alias;           /* alias: a second name, or NULL */
    cli_run_fn *run;                    /* NULL: answered while the command line is read (help) */
    int needs;                          /* CMD_ flags */
    int min, max;                       /* its number of arguments */
    const char *summary, *usage, *text; /* usage: its "Usage: " lines; text: its whole help */
};
extern const struct cli_command cli_commands[];
extern const size_t cli_ncommands;
extern const char cli_help_global[];
#include "commands.h" /* the run functions the table names */

/* cli_args.c */
int cli_parse_args(int argc, char **argv, args *a);      /* 0, an exit status, or -1: stop with 0 */
const struct cli_command *cli_command(const char *name); /* by name or alias; NULL for none */
int cli_usage_error(const char *cmd, const char *msg, const char *detail);
void cli_print_help(const char *cmd, FILE *f); /* NULL: the global text */

/* cli_call.c: settings, the calls and their messages */
char *cli_settings(const args *a, int *status); /* settings JSON; the caller wipes it (cli_wipe_free) */
void cli_wipe_free(char *p);
int cli_has_credentials(const args *a);
int cli_check_path(const char *cmd, const char *path); /* 0, or EXIT_USAGE after a message */
char *cli_json_object(const char *const *keys, const char *const *vals, int n);
typedef int (*op_fn)(const char *a, const char *b, char *out, int cap);
int cli_run_op(op_fn op, const char *a, const char *b, int full, char **text, char **err);
int cli_exit_of(int rc); /* library status -> exit status */
void cli_report_failure(const args *a, const char *what, int rc, const char *err);
void cli_hint_tls(const char *err); /* after a transfer's error text: the way out of a certificate refusal */
/* list one folder: its items appended to *out (depth given), from the result channel. The status. */
int cli_take_items(const char *doc, int depth, entry_list *out, char **err); /* a document's items */
/* The items of an answer text (len bytes, YYJSON_PADDING_SIZE zero bytes after them, as cli_run_op leaves
 * a list answer) appended to *out as views: their strings point into text, which the reading changes
 * (each string decoded and NUL-terminated in place), so text outlives them and only out->v is freed.
 * 0, or EXIT_INTERNAL with *err malloc'd. */
int cli_answer_items(char *text, size_t len, entry_list *out, char **err);
void cli_call_thread_done(void); /* releases the thread's answer buffer */
int cli_list_folder(const char *settings, const char *folder, int depth, entry_list *out, char **err);

/* Room for `need` elements of `size` bytes in the array v of *cap elements: v itself when it has it, else
 * v reallocated to the first capacity doubling from *cap (or from `first` when empty) that holds need, with
 * *cap set to it. NULL out of memory or past SIZE_MAX bytes, v then still valid and *cap unchanged. */
void *cli_grow(void *v, size_t *cap, size_t need, size_t size, size_t first);

/* entries */
int entry_push(entry_list *l, const entry *e); /* takes the strings; 0, or -1 out of memory */
void entry_list_free(entry_list *l);
int entry_list_move(entry_list *to, entry_list *from); /* appends and empties from; 0 or -1 */

/* cli_transport.c */
int cli_transport_init(const args *a); /* selects the tool's transport; 0 or an exit status */
void cli_transport_thread_done(void);  /* releases the calling thread's handle */
double cli_now(void);                  /* monotonic seconds */
double cli_deadline_left(void);        /* seconds left of --timeout; 1e9 without one */
long cli_last_retry_after(void);       /* Retry-After seconds of the thread's last answer, -1 */
long cli_last_http_status(void);
void cli_apply_tls(void *curl_easy); /* --cacert, --insecure, the deadline on a handle */

/* cli_verbose.c: the -v trace */
void cli_verbose_init(int level);    /* 0: off, 1: requests and answers, 2: with libcurl's notes and timings */
void cli_verbose_attach(void *curl); /* traces the handle's transfers (nothing without -v) */
void cli_verbose_done(void *curl);   /* -vv: the finished transfer's total time and size */

/* cli_netrc.c: the login and password for host (with that login, when given) from the netrc file at path:
 * 0 with *user and *pass malloc'd (the caller wipes the password: cli_wipe_free), 1 when the file has
 * none, -1 with errno when it cannot be read. */
int cli_netrc_lookup(const char *path, const char *host, const char *login, char **user, char **pass);

/* cli_output.c */
int cli_filter_keep(const args *a, const entry *e);
void cli_sort(const args *a, entry *v, size_t n);
void cli_print_entry_stream(const args *a, const entry *e); /* one NDJSON line */
int cli_print_entries(const args *a, entry_list *l, const char *root_url);
int cli_print_tree(const args *a, entry_list *l, const char *root_label);
int cli_print_du(const args *a, const entry_list *l);
int cli_print_library(const char *json, int pretty);
void cli_put_name(const char *s, size_t n, FILE *f);
void cli_human_size(long long n, char *b, size_t bn);
void cli_note_rejected(size_t rejected, size_t queried);
int cli_path_cmp(const char *x, const char *y); /* path order, a folder before its descendants */
int cli_stdout_failed(void);                    /* 1 after a message when any write to standard output failed */

/* cli_crawl.c: every folder below `folder` (to max_depth) listed on a.jobs threads. */
int cli_crawl(const args *a, const char *settings, const char *folder, entry_list *out, int stream);
/* Who takes a crawl's items while it runs (get -R starts downloads as the folders arrive). Every
 * function is called from the listing threads, several at once, without the crawl's lock held. */
typedef struct crawl_hook {
    int (*begin)(void *ud); /* before each listing request: 0 sends it, non-zero ends the crawl */
    void (*end)(void *ud);  /* after each request begin let through */
    /* a folder's items as listed, before any filter; with --head-sizes every kept item once at the end,
       on the calling thread, when the sizes are in. got and its strings stay the crawl's. */
    void (*items)(void *ud, const entry_list *got);
    void *ud;
} crawl_hook;
/* cli_crawl, each folder's items also handed to hook (NULL: none) as they arrive. */
int cli_crawl_hooked(const args *a, const char *settings, const char *folder, entry_list *out, int stream,
                     const crawl_hook *hook);

/* One download, as get and each file of get -R make it. */
typedef struct get_file {
    const char *url, *auth, *dest, *label; /* auth: the Authorization value or NULL; label: for messages */
    long long size, mtime_ms;              /* the page's; -1 unknown */
    int replace;                           /* a regular file at dest may be replaced (a mirror's old copy) */
    int ask_first; /* dest is there: a HEAD first, and the copy stays when its length and time are the file's */
    void *curl;    /* a CURL handle reused from file to file (its connections stay), or NULL */
    void (*on_bytes)(void *ud, long long n); /* body bytes as they arrive; replaces the progress bar */
    void *ud;
    long long got;    /* out: body bytes received */
    int not_modified; /* out: the HEAD found the copy up to date */
    int no_space;     /* out: the disk is full or read-only: no later file can be written either */
} get_file;
int cli_get_file(const args *a, get_file *f); /* the exit status; 130 after Ctrl-C */
/* The playable URL of path and its Authorization value (both malloc'd; wipe auth), or an exit status. */
int cli_stream_url(const args *a, const char *settings, const char *path, char **url, char **auth);
const char *cli_base_name(const char *path); /* the last segment ("" for none) */
void cli_catch_interrupt(void);              /* Ctrl-C from now on ends the transfers, resumable */
int cli_interrupted(void);
void cli_stop_transfers(void);                    /* ends every running transfer (a full disk) */
void cli_resume_hint(const args *a);              /* after Ctrl-C: the command that goes on */
void cli_put_quoted(const char *s, FILE *f);      /* s quoted for a shell where it needs it */
void cli_eta(double seconds, char *b, size_t bn); /* "1:05", "2:03:04", "-" when unknown */
/* Whether a copy's time t (seconds) is a page's time ms: pages show times cut to the minute (or to the
 * second), so a copy matches within the page's step after it. */
int cli_same_time(time_t t, long long ms);

/* cli_mirror.c: get -R, a folder mirrored into DIR. */
int cli_mirror(const args *a, const char *settings);

/* cli_heads.c: the size (and a missing time) of each file of l whose page gave no size, from a HEAD
 * per file on a.jobs threads; a file whose HEAD fails keeps its unknown size (one line counts them). */
void cli_head_sizes(const args *a, const char *settings, entry_list *l);
/* One HEAD of url on c (reset first), with the Authorization value auth (or NULL): the answer's status in
 * *st, and its length and Last-Modified (-1 each when unknown) when it is a 200; libcurl's code, with
 * errbuf (CURL_ERROR_SIZE bytes) holding its words on a failure. */
CURLcode cli_head(CURL *c, const char *url, const char *auth, long *st, curl_off_t *len, curl_off_t *mtime,
                  char *errbuf);

#endif
