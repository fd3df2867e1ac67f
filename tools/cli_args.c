/* cli_args.c: the command line: options, commands and their argument counts, help, usage errors. */
#define _DEFAULT_SOURCE
#include <getopt.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "kpaspnet.h"

/* A linear search that takes a NULL name and finds nothing for it, so callers may pass a command
   that was not given yet. The row returned belongs to the static table and is not freed. */
const struct cli_command *cli_command(const char *name)
{
    for (size_t k = 0; name && k < cli_ncommands; k++)
        if (strcmp(name, cli_commands[k].name) == 0 ||
            (cli_commands[k].alias && strcmp(name, cli_commands[k].alias) == 0))
            return &cli_commands[k];
    return NULL;
}

void cli_print_help(const char *cmd, FILE *f)
{
    /* No command and an unknown one both come back as NULL here, so either prints the global text. */
    const struct cli_command *h = cli_command(cmd);
    fputs(h ? h->text : cli_help_global, f);
}

/* The lines after a usage error: the command's usage, where to read more. EXIT_USAGE. */
static int try_help(const char *cmd)
{
    /* cmd may be an alias: the hint prints the canonical name from the row. NULL or an unknown
       word gets the general hint. */
    const struct cli_command *h = cli_command(cmd);
    if (h)
        fprintf(stderr, "%sTry 'kpaspnet help %s'.\n", h->usage, h->name);
    else
        fputs("Try 'kpaspnet --help'.\n", stderr);
    return EXIT_USAGE;
}

/* msg and detail are printed with nothing between them, so a msg that has a detail ends in its own
   space. cmd only chooses which usage lines follow; NULL gives the general hint. Callers return
   the result directly, which ends the parse. */
int cli_usage_error(const char *cmd, const char *msg, const char *detail)
{
    fprintf(stderr, "kpaspnet: %s%s\n", msg, detail ? detail : "");
    return try_help(cmd);
}

/* Edit distance of two short words (the damage of a typo), capped at 9. */
static int distance(const char *a, const char *b)
{
    size_t na = strlen(a), nb = strlen(b);
    /* One row of the edit distance table, overwritten for each letter of a. Its 32 cells cover
       columns 0 to 30, which is why the length check below must come before the first write. */
    int row[32];
    /* 9 is above the limit of 2 that both callers accept, so an overlong word is never offered as
       a correction. */
    if (na > 30 || nb > 30)
        return 9;
    for (size_t j = 0; j <= nb; j++)
        row[j] = (int)j;
    for (size_t i = 1; i <= na; i++) {
        /* diag holds the cell up and to the left, which the writes to row[] would otherwise have
           destroyed. Each cell is the least of a substitution (diag, plus 1 when the letters
           differ), a deletion (up + 1) and an insertion (the cell to the left + 1). A swap of
           neighbours costs two substitutions: "lsit" against "list" gives 2. */
        int diag = row[0];
        row[0] = (int)i;
        for (size_t j = 1; j <= nb; j++) {
            int up = row[j], best = diag + (a[i - 1] != b[j - 1]);
            if (up + 1 < best)
                best = up + 1;
            if (row[j - 1] + 1 < best)
                best = row[j - 1] + 1;
            diag = up;
            row[j] = best;
        }
    }
    return row[nb] > 9 ? 9 : row[nb];
}

static int unknown_command(const char *cmd)
{
    const char *best = NULL;
    /* One more than the largest distance accepted: only names at most 2 edits away count as near. */
    int bd = 3;
    for (size_t k = 0; k < cli_ncommands; k++) {
        const char *name = cli_commands[k].name;
        int d = distance(cmd, name);
        /* A strictly smaller distance wins, so on a tie the earlier row stays. A name that cmd
           merely begins is taken only while there is no candidate: "pa" against "parse" is 3 edits
           away and passes by this second test alone. bd then stays 3, so a later name within 2
           edits still replaces it. */
        if (d < bd || (best == NULL && strncmp(cmd, name, strlen(cmd)) == 0 && strlen(cmd) >= 2)) {
            bd = d < bd ? d : bd;
            best = name;
        }
    }
    fprintf(stderr, "kpaspnet: unknown command: %s\n", cmd);
    if (best)
        fprintf(stderr, "Did you mean '%s'?\n", best);
    fputs("Try 'kpaspnet --help'.\n", stderr);
    return EXIT_USAGE;
}

/* A whole decimal number in [lo, hi] from s; -1 when s is not one. */
static int small_int(const char *s, int lo, int hi)
{
    char *end;
    long v = strtol(s, &end, 10);
    /* *s refuses the empty string and *end anything after the digits, as in "4x". The range is
       tested on the long, before the cast; a number too big for a long comes back as LONG_MAX or
       LONG_MIN and fails it too. Since -1 means failure, lo must not be negative. */
    return *s && !*end && v >= lo && v <= hi ? (int)v : -1;
}

static int parse_fields(args *a, const char *list)
{
    /* The order must be that of enum field, because the index found here is stored as the field's
       number. */
    static const char *const names[F_COUNT] = {"name", "path", "type", "size", "mtime", "url", "depth"};
    /* Starting again from zero makes a repeated --fields replace the earlier list, not add to it. */
    a->nfields = 0;
    for (const char *p = list; *p;) {
        size_t n = strcspn(p, ",");
        int found = -1;
        for (int f = 0; f < F_COUNT; f++)
            if (strlen(names[f]) == n && strncmp(p, names[f], n) == 0)
                found = f;
        /* An empty entry, as in "name,,size", has n = 0, matches no name and is refused. A field
           may be repeated, up to MAX_FIELDS entries in all. */
        if (found < 0 || a->nfields == MAX_FIELDS)
            return cli_usage_error(NULL, "--fields takes name, path, type, size, mtime, url, depth, not ", list);
        a->fields[a->nfields++] = found;
        /* Steps over the comma only when there is one, so p stops on the terminator at the last
           entry. "name," therefore ends cleanly after one field. */
        p += n + (p[n] == ',');
    }
    /* Only an empty list gets here with no field, as the loop then never runs. */
    return a->nfields ? 0 : cli_usage_error(NULL, "--fields needs at least one field", NULL);
}

/* One of words (NULL-terminated) -> its index; -1 when v is none of them. */
static int word_index(const char *v, const char *const *words)
{
    for (int k = 0; words[k]; k++)
        if (strcmp(v, words[k]) == 0)
            return k;
    return -1;
}

/***  The options  ***/

/* What an option does beyond setting a flag: the options with a value, and a few flags that act. */
enum opt_code {
    O_FLAG, /* sets the int at `off` to 1 */
    O_USER,
    O_ID,
    O_DATE_ORDER,
    O_CACERT,
    O_OUTPUT,
    O_TIMEOUT,
    O_MAX_DEPTH,
    O_JOBS,
    O_FORMAT,
    O_SORT,
    O_TIME_STYLE,
    O_FIELDS,
    O_INCLUDE,
    O_EXCLUDE,
    O_NETRC_FILE,
    O_TABLE,
    O_VERBOSE,
    O_HELP,
    O_VERSION
};

/* Fills the last two members of a row, code and off. The field must be an int of args, since
   take_flag writes an int at that offset. */
#define FLAG(field) O_FLAG, offsetof(args, field)

/* Every option, one row each: long name, short letter (0: none), takes a value, what it does. */
static const struct opt {
    const char *name;
    char letter;
    int value;
    enum opt_code code;
    /* Byte offset into args, read for O_FLAG only; the other rows leave it 0. */
    size_t off;
} opts[] = {
    {"user", 0, 1, O_USER, 0},
    {"id", 0, 1, O_ID, 0},
    {"date-order", 0, 1, O_DATE_ORDER, 0},
    {"cacert", 0, 1, O_CACERT, 0},
    {"output", 'o', 1, O_OUTPUT, 0},
    {"timeout", 0, 1, O_TIMEOUT, 0},
    {"max-depth", 0, 1, O_MAX_DEPTH, 0},
    {"jobs", 'j', 1, O_JOBS, 0},
    {"format", 0, 1, O_FORMAT, 0},
    {"sort", 0, 1, O_SORT, 0},
    {"time-style", 0, 1, O_TIME_STYLE, 0},
    {"fields", 0, 1, O_FIELDS, 0},
    {"include", 0, 1, O_INCLUDE, 0},
    {"exclude", 0, 1, O_EXCLUDE, 0},
    {"netrc-file", 0, 1, O_NETRC_FILE, 0},
    {"table", 0, 0, O_TABLE, 0},
    {"verbose", 'v', 0, O_VERBOSE, 0},
    {"help", 'h', 0, O_HELP, 0},
    {"version", 0, 0, O_VERSION, 0},
    {"full", 0, 0, FLAG(full)},
    {"pretty", 0, 0, FLAG(pretty)},
    {"recursive", 'R', 0, FLAG(recursive)},
    {"insecure", 'k', 0, FLAG(insecure)},
    {"force", 'f', 0, FLAG(force)},
    {"continue", 'c', 0, FLAG(resume)},
    {"utc", 0, 0, FLAG(utc)},
    {"bytes", 0, 0, FLAG(bytes)},
    {"reverse", 'r', 0, FLAG(reverse)},
    {"dirs-first", 0, 0, FLAG(dirs_first)},
    {"quiet", 'q', 0, FLAG(quiet)},
    {"ignore-case", 0, 0, FLAG(ignore_case)},
    {"dry-run", 'n', 0, FLAG(dry_run)},
    {"head-sizes", 0, 0, FLAG(head_sizes)},
};
#define NOPTS (sizeof opts / sizeof opts[0])

static int add_glob(const char **globs, int *n, const char *v, const char *what)
{
    if (*n == MAX_GLOBS)
        return cli_usage_error(NULL, what, NULL);
    /* Keeps the pointer, not a copy: the pattern must outlive args. */
    globs[(*n)++] = v;
    return 0;
}

/* The value v of an option with one; 0 or an exit status. */
static int take_value(const struct opt *o, const char *v, args *a)
{
    /* These three lists follow the order of their enums, as the index is added to the first named
       value: "csv" is index 2, and FMT_JSON + 2 is FMT_CSV. The zero value of each enum has no
       word, so it always means that the option was not given. */
    static const char *const formats[] = {"json", "ndjson", "csv", "table", NULL};
    static const char *const sorts[] = {"name", "size", "time", NULL};
    static const char *const styles[] = {"iso", "full", "local", NULL};
    char *end;
    int k;
    switch (o->code) {
    case O_USER: a->user = v; break;
    case O_ID: a->id = v; break;
    case O_CACERT: a->cacert = v; break;
    case O_OUTPUT: a->output = v; break;
    case O_NETRC_FILE: a->netrc_file = v; break;
    case O_DATE_ORDER:
        if (strcmp(v, "dmy") != 0 && strcmp(v, "mdy") != 0)
            return cli_usage_error(NULL, "--date-order takes dmy or mdy, not ", v);
        a->date_order = v;
        break;
    case O_TIMEOUT:
        a->timeout = strtod(v, &end);
        /* Written as !(x > 0) so that a NaN, which strtod reads from "nan", is refused as well;
           "inf" fails the upper limit. */
        if (!*v || *end || !(a->timeout > 0) || a->timeout > 1e6)
            return cli_usage_error(NULL, "--timeout takes a number of seconds above 0, not ", v);
        break;
    case O_MAX_DEPTH:
        /* A refused value leaves -1 in max_depth, which elsewhere means no limit, but the error
           returned here ends the parse before it can be used. */
        if ((a->max_depth = small_int(v, 0, 1000)) < 0)
            return cli_usage_error(NULL, "--max-depth takes a number from 0 to 1000, not ", v);
        break;
    case O_JOBS:
        if ((a->jobs = small_int(v, 1, 32)) < 0)
            return cli_usage_error(NULL, "--jobs takes a number from 1 to 32, not ", v);
        break;
    case O_FORMAT:
        if ((k = word_index(v, formats)) < 0)
            return cli_usage_error(NULL, "--format takes json, ndjson, csv or table, not ", v);
        a->format = (enum out_format)(FMT_JSON + k);
        break;
    case O_SORT:
        if ((k = word_index(v, sorts)) < 0)
            return cli_usage_error(NULL, "--sort takes name, size or time, not ", v);
        a->sort = (enum sort_key)(SORT_NAME + k);
        break;
    case O_TIME_STYLE:
        if ((k = word_index(v, styles)) < 0)
            return cli_usage_error(NULL, "--time-style takes iso, full or local, not ", v);
        a->time_style = (enum time_style)(TS_ISO + k);
        break;
    case O_FIELDS: return parse_fields(a, v);
    case O_INCLUDE: return add_glob(a->include, &a->ninclude, v, "too many --include patterns");
    case O_EXCLUDE: return add_glob(a->exclude, &a->nexclude, v, "too many --exclude patterns");
    /* Reached only when a row of opts is marked as taking a value and its code has no case above. */
    default: return EXIT_INTERNAL;
    }
    return 0;
}

/* A flag or an action; 0, an exit status, or -1: stop with 0 (--version). */
static int take_flag(const struct opt *o, args *a, int *want_help)
{
    switch (o->code) {
    case O_FLAG: *(int *)((char *)a + o->off) = 1; break;
    case O_TABLE: a->format = FMT_TABLE; break;
    /* Counted rather than set, so -vv and -v -v both give level 2. */
    case O_VERBOSE: a->verbose++; break;
    /* Only noted, because the command may still follow: check_command prints the help once all
       words are read, so "--help get" and "get --help" answer alike. */
    case O_HELP: *want_help = 1; break;
    case O_VERSION:
        printf("kpaspnet %s (library %s, runtime type %s, caps %d)\n", KPASPNET_TOOL_VERSION, kpaspnet_version(),
               kpaspnet_runtime_type(), kpaspnet_caps());
        /* Non-zero ends the loop in cli_parse_args, so nothing after --version is looked at. */
        return -1;
    default: return EXIT_INTERNAL;
    }
    return 0;
}

/* The usage error of an option getopt_long refused: arg is the word as given. A long name that is no
 * option gets the closest one offered, an abbreviation that fits several gets them listed. */
static int option_error(const char *cmd, const char *arg, int missing)
{
    /* The option may come before the command, or the command may be unknown; the general hint is
       then given instead of usage lines. */
    const char *c = cmd && cli_command(cmd) ? cmd : NULL;
    if (missing)
        return cli_usage_error(c, "option needs a value: ", arg);
    if (strncmp(arg, "--", 2) != 0)
        return cli_usage_error(c, "unknown option: ", arg);
    /* The length of the name without "--" and any value: 6 for "--colour=red". */
    size_t n = strcspn(arg + 2, "=");
    char word[32];
    if (n >= sizeof word)
        return cli_usage_error(c, "unknown option: ", arg);
    memcpy(word, arg + 2, n);
    word[n] = '\0';
    const struct opt *exact = NULL, *best = NULL;
    char fits[256] = "";
    int bd = 3, nfit = 0;
    for (size_t k = 0; k < NOPTS; k++) {
        const char *name = opts[k].name;
        if (strcmp(word, name) == 0)
            exact = &opts[k];
        /* The 4 is room for ", --", and the strict comparison leaves a byte for the terminator.
           "--ver" collects "--verbose, --version". A name that no longer fits is neither listed
           nor counted. */
        if (n && strncmp(word, name, n) == 0 && strlen(fits) + strlen(name) + 4 < sizeof fits) {
            strcat(strcat(fits, nfit++ ? ", --" : "--"), name);
        }
        int d = distance(word, name);
        if (d < bd)
            bd = d, best = &opts[k];
    }
    /* getopt_long refuses a known name without a missing value only when a flag was given one:
       "--full=yes" is the exact case, "--ins=1" the abbreviated one that fits a single option. */
    if (exact || (nfit == 1 && arg[2 + n] == '='))
        return cli_usage_error(c, "option takes no value: ", arg);
    /* Several fits outrank a near spelling. With a single letter no guess is made, since any
       letter is within 2 edits of "id". */
    if (nfit > 1)
        fprintf(stderr, "kpaspnet: ambiguous option: %s could be %s\n", arg, fits);
    else if (best && n >= 2)
        fprintf(stderr, "kpaspnet: unknown option: %s\nDid you mean '--%s'?\n", arg, best->name);
    else
        fprintf(stderr, "kpaspnet: unknown option: %s\n", arg);
    return try_help(c);
}

/* Whether s is well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing
 * above U+10FFFF. */
static int utf8_ok(const char *s)
{
    for (const unsigned char *p = (const unsigned char *)s; *p;) {
        unsigned c = *p;
        /* n is the number of continuation bytes the lead byte calls for. -1 marks a byte that
           cannot lead: 0x80 to 0xbf, 0xc0 and 0xc1 (overlong ASCII), and 0xf5 upwards. */
        int n = c < 0x80 ? 0 : c >= 0xc2 && c < 0xe0 ? 1 : c >= 0xe0 && c < 0xf0 ? 2 : c >= 0xf0 && c < 0xf5 ? 3 : -1;
        if (n < 0)
            return 0;
        /* The range of the first continuation byte, narrowed after four lead bytes: e0 80 would be
           overlong, ed a0 a surrogate, f0 80 overlong and f4 90 above U+10FFFF. */
        unsigned lo = 0x80, hi = 0xbf;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
        else if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
        p++;
        /* The narrowed range holds for the first continuation byte only, so the step resets it. A
           sequence cut short meets the terminating zero, which is below lo, and the function
           returns before reading past the end. */
        for (int k = 0; k < n; k++, p++, lo = 0x80, hi = 0xbf)
            if (*p < lo || *p > hi)
                return 0;
    }
    return 1;
}

/* A FOLDER or PATH travels as UTF-8 text to the server, so other bytes are a usage error here rather than
 * a refusal from the library (a local FILE or DIR may be any bytes; the URL is checked with the
 * settings). */
static int check_utf8(const args *a)
{
    if (strcmp(a->cmd, "parse") == 0 || a->npos < 2 || utf8_ok(a->pos[1]))
        return 0;
    /* Only picks the noun of the message: get names a folder with -R and a file without. */
    int folder = strcmp(a->cmd, "list") == 0 || strcmp(a->cmd, "tree") == 0 || strcmp(a->cmd, "du") == 0 ||
                 (strcmp(a->cmd, "get") == 0 && a->recursive);
    return cli_usage_error(a->cmd, folder ? "FOLDER must be valid UTF-8 text" : "PATH must be valid UTF-8 text", NULL);
}

/* Checks the command, its argument count and the options that apply to it. */
static int check_command(args *a, int want_help)
{
    /* Returns 0 to run the command, -1 when help was printed and the tool is done, or an exit
       status. No command is an error unless help was asked for. */
    if (!a->cmd) {
        if (want_help) {
            cli_print_help(NULL, stdout);
            return -1;
        }
        return cli_usage_error(NULL, "no command given", NULL);
    }
    const struct cli_command *h = cli_command(a->cmd);
    if (!h)
        return unknown_command(a->cmd);
    /* From here on cmd is the canonical name, so the comparisons below need not know the aliases. */
    a->cmd = h->name;
    /* Comes before the argument count, so "get --help" works with no arguments. The help command
       always ends here, which it must, as it has no run function. */
    if (want_help || strcmp(a->cmd, "help") == 0) {
        if (strcmp(a->cmd, "help") == 0 && a->npos == 1 && !cli_command(a->pos[0]))
            return unknown_command(a->pos[0]);
        /* "help get" prints the text of get, "help" alone the global text, and "get --help" the
           text of get. */
        cli_print_help(strcmp(a->cmd, "help") == 0 && a->npos ? a->pos[0] : want_help ? a->cmd : NULL, stdout);
        return -1;
    }
    /* The limits of get depend on -R: 2 or 3 arguments with it, at most 2 without. Other commands
       keep those of their row. */
    int min = h->min, max = h->max;
    if (strcmp(a->cmd, "get") == 0 && a->recursive)
        min = 2, max = 3;
    else if (strcmp(a->cmd, "get") == 0)
        max = 2;
    if (a->npos < min || a->npos > max)
        return cli_usage_error(a->cmd, "wrong number of arguments for ", a->cmd);
    if (check_utf8(a))
        return EXIT_USAGE;
    int is_list = strcmp(a->cmd, "list") == 0, is_parse = strcmp(a->cmd, "parse") == 0;
    /* args starts zeroed, so a non-zero member below means the option was given. --table counts as
       a format here, as it sets the same member. */
    if (a->format != FMT_LIBRARY && !is_list && !is_parse && strcmp(a->cmd, "du") != 0)
        return cli_usage_error(a->cmd, "--format and --table apply to list, du and parse, not ", a->cmd);
    if (is_parse && (a->user || a->id || a->date_order))
        return cli_usage_error(a->cmd, "parse takes no settings (--user, --id, --date-order)", NULL);
    if (a->recursive && !is_list && strcmp(a->cmd, "get") != 0)
        return cli_usage_error(a->cmd, "-R applies to list and get, not ", a->cmd);
    if (a->output && strcmp(a->cmd, "get") != 0)
        return cli_usage_error(a->cmd, "-o applies to get, not ", a->cmd);
    if (a->dry_run && !(a->recursive && strcmp(a->cmd, "get") == 0))
        return cli_usage_error(a->cmd, "--dry-run applies to get -R", NULL);
    if (a->head_sizes && !is_list && strcmp(a->cmd, "du") != 0 && !(strcmp(a->cmd, "get") == 0 && a->recursive))
        return cli_usage_error(a->cmd, "--head-sizes applies to list, du and get -R, not ", a->cmd);
    /* Only get can still have an output here, the check of -o above having refused the other
       commands. */
    if (a->output && a->recursive)
        return cli_usage_error(a->cmd, "get -R writes into a folder (DIR), not -o", NULL);
    if (a->full && (a->recursive || a->format != FMT_LIBRARY))
        return cli_usage_error(a->cmd, "--full prints one library document: not with -R or --format", NULL);
    return 0;
}

/* A positional argument, in the order given: the command first. */
static int take_word(args *a, const char *s)
{
    /* The first word is the command wherever it stands among the options. The words are kept as
       pointers into argv. */
    if (!a->cmd)
        a->cmd = s;
    else if (a->npos < MAX_POS)
        a->pos[a->npos++] = s;
    else
        return cli_usage_error(a->cmd, "too many arguments: ", s);
    return 0;
}

/* getopt_long's table and short option string, built from opts: "-" keeps the words in their place
 * among the options (the command may come first or last), ":" reports a missing value apart. */
static void getopt_tables(struct option *lo, char *shorts)
{
    char *p = shorts;
    *p++ = '-';
    *p++ = ':';
    for (size_t k = 0; k < NOPTS; k++) {
        /* With a NULL flag getopt_long returns the last member, here 256 plus the row number,
           which no character code can equal. --jobs is row 7 and comes back as 263. */
        lo[k] = (struct option){opts[k].name, opts[k].value ? required_argument : no_argument, NULL, 256 + (int)k};
        if (opts[k].letter) {
            *p++ = opts[k].letter;
            if (opts[k].value)
                *p++ = ':';
        }
    }
    *p = '\0';
    /* getopt_long finds the end of the table by this zeroed row. */
    lo[NOPTS] = (struct option){NULL, 0, NULL, 0};
}

static const struct opt *by_letter(int c)
{
    /* NULL for the codes that are no letter of an option, such as 1 for a plain word or '?' for an
       error. */
    for (size_t k = 0; k < NOPTS; k++)
        if (opts[k].letter && opts[k].letter == c)
            return &opts[k];
    return NULL;
}

int cli_parse_args(int argc, char **argv, args *a)
{
    struct option lo[NOPTS + 1];
    /* "-:" first, then at most a letter and a colon per option, then the terminator. */
    char shorts[2 + 2 * NOPTS + 1];
    int want_help = 0, c, rc = 0;
    /* Zero is the default of every member except the two set below, and it is what check_command
       takes as not given. */
    memset(a, 0, sizeof *a);
    a->max_depth = -1;
    a->jobs = 4;
    getopt_tables(lo, shorts);
    /* Silences getopt's own messages; option_error writes them instead. */
    opterr = 0;
    optind = 1;
    while (rc == 0 && (c = getopt_long(argc, argv, shorts, lo, NULL)) != -1) {
        const struct opt *o = c >= 256 && c < 256 + (int)NOPTS ? &opts[c - 256] : by_letter(c);
        if (c == 1)
            rc = take_word(a, optarg);
        else if (c == '?' || c == ':') {
            /* optopt names a short option; a long one is the word getopt_long just passed */
            char shortname[3] = {'-', (char)optopt, '\0'};
            /* For a long option optopt is 0 or the 256-based code, outside the range tested, so
               the word itself is used. A short one may sit inside a cluster such as -qx, where the
               word would not tell which letter was refused. */
            return option_error(a->cmd, optopt > 0 && optopt < 256 ? shortname : argv[optind - 1], c == ':');
        } else if (o && o->value)
            rc = take_value(o, optarg, a);
        else if (o)
            rc = take_flag(o, a, &want_help);
    }
    /* The leading "-" in shorts hands over earlier words as code 1, so only those behind "--" are
       left here, even when they begin with a dash. */
    for (int i = optind; rc == 0 && i < argc; i++) /* after "--" */
        rc = take_word(a, argv[i]);
    return rc ? rc : check_command(a, want_help);
}
