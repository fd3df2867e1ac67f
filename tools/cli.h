/* cli.h: the units of the kpaspnet tool and what they share. The tool is a C program over the public
 * API; it brings its own libcurl transport (cli_transport.c) so that --cacert, --insecure and --timeout
 * reach every request, and so that one thread reuses one connection from folder to folder. */
#ifndef KPASPNET_CLI_H
#define KPASPNET_CLI_H

#include <stddef.h>
#include <stdio.h>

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
    int full, pretty, recursive, insecure, force, resume, utc, bytes, reverse, dirs_first, quiet;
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
} entry_list;

/* cli_args.c */
int cli_parse_args(int argc, char **argv, args *a); /* 0, an exit status, or -1: stop with 0 */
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
/* list one folder: its items appended to *out (depth given), from the result channel. The status. */
int cli_take_items(const char *doc, int depth, entry_list *out, char **err); /* a document's items */
void cli_call_thread_done(void);                                             /* releases the thread's answer buffer */
int cli_list_folder(const char *settings, const char *folder, int depth, entry_list *out, char **err);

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
void cli_note_rejected(size_t rejected);
int cli_path_cmp(const char *x, const char *y); /* path order, a folder before its descendants */

/* cli_crawl.c: every folder below `folder` (to max_depth) listed on a.jobs threads. */
int cli_crawl(const args *a, const char *settings, const char *folder, entry_list *out, int stream);

/* cli_heads.c: the size (and a missing time) of each file of l whose page gave no size, from a HEAD
 * per file on a.jobs threads; a file whose HEAD fails keeps its unknown size (one line counts them). */
void cli_head_sizes(const args *a, const char *settings, entry_list *l);

/* cli_get.c */
int cli_get(const args *a, const char *settings);

#endif
