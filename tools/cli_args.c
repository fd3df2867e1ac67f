/* cli_args.c: the command line: options, commands and their argument counts, help, usage errors. */
#define _DEFAULT_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "help_text.h"
#include "kpaspnet.h"

#define NCMDS (sizeof help_cmds / sizeof help_cmds[0])

/* "size" is du under the name rclone users type. */
static const char *canonical(const char *cmd)
{
    if (strcmp(cmd, "size") == 0)
        return "du";
    for (size_t k = 0; k < NCMDS; k++)
        if (strcmp(cmd, help_cmds[k].name) == 0)
            return help_cmds[k].name;
    return NULL;
}

static const struct cmd_help *find_cmd(const char *cmd)
{
    const char *c = cmd ? canonical(cmd) : NULL;
    for (size_t k = 0; c && k < NCMDS; k++)
        if (strcmp(c, help_cmds[k].name) == 0)
            return &help_cmds[k];
    return NULL;
}

void cli_print_help(const char *cmd, FILE *f)
{
    const struct cmd_help *h = find_cmd(cmd);
    fputs(h ? h->text : help_global, f);
}

int cli_usage_error(const char *cmd, const char *msg, const char *detail)
{
    const struct cmd_help *h = find_cmd(cmd);
    fprintf(stderr, "kpaspnet: %s%s\n", msg, detail ? detail : "");
    if (h)
        fprintf(stderr, "%sTry 'kpaspnet help %s'.\n", h->usage, h->name);
    else
        fputs("Try 'kpaspnet --help'.\n", stderr);
    return EXIT_USAGE;
}

/* Edit distance of two short words (the damage of a typo), capped at 9. */
static int distance(const char *a, const char *b)
{
    size_t na = strlen(a), nb = strlen(b);
    int row[32];
    if (na > 30 || nb > 30)
        return 9;
    for (size_t j = 0; j <= nb; j++)
        row[j] = (int)j;
    for (size_t i = 1; i <= na; i++) {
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
    int bd = 3;
    for (size_t k = 0; k < NCMDS; k++) {
        int d = distance(cmd, help_cmds[k].name);
        if (d < bd || (best == NULL && strncmp(cmd, help_cmds[k].name, strlen(cmd)) == 0 && strlen(cmd) >= 2)) {
            bd = d < bd ? d : bd;
            best = help_cmds[k].name;
        }
    }
    fprintf(stderr, "kpaspnet: unknown command: %s\n", cmd);
    if (best)
        fprintf(stderr, "Did you mean '%s'?\n", best);
    fputs("Try 'kpaspnet --help'.\n", stderr);
    return EXIT_USAGE;
}

/* The value of option `name` at argv[*i], as "--name VALUE" or "--name=VALUE"; NULL when absent. */
static const char *opt_value(int argc, char **argv, int *i, const char *name, int *missing)
{
    const char *a = argv[*i];
    size_t n = strlen(name);
    if (strncmp(a, name, n) != 0)
        return NULL;
    if (a[n] == '=' && n > 2)
        return a + n + 1;
    if (a[n] != '\0')
        return NULL;
    if (*i + 1 >= argc) {
        *missing = 1;
        return NULL;
    }
    return argv[++*i];
}

/* A whole decimal number in [lo, hi] from s; -1 when s is not one. */
static int small_int(const char *s, int lo, int hi)
{
    char *end;
    long v = strtol(s, &end, 10);
    return *s && !*end && v >= lo && v <= hi ? (int)v : -1;
}

static int parse_fields(args *a, const char *list)
{
    static const char *const names[F_COUNT] = {"name", "path", "type", "size", "mtime", "url", "depth"};
    a->nfields = 0;
    for (const char *p = list; *p;) {
        size_t n = strcspn(p, ",");
        int found = -1;
        for (int f = 0; f < F_COUNT; f++)
            if (strlen(names[f]) == n && strncmp(p, names[f], n) == 0)
                found = f;
        if (found < 0 || a->nfields == MAX_FIELDS)
            return cli_usage_error(NULL, "--fields takes name, path, type, size, mtime, url, depth, not ", list);
        a->fields[a->nfields++] = found;
        p += n + (p[n] == ',');
    }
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

/* An option with a value; 1 when s was one (consumed), 0 when not, or an exit status + 100. */
static int valued_option(int argc, char **argv, int *i, args *a)
{
    static const char *const formats[] = {"json", "ndjson", "csv", "table", NULL};
    static const char *const sorts[] = {"name", "size", "time", NULL};
    static const char *const styles[] = {"iso", "full", "local", NULL};
    const char *s = argv[*i], *v;
    int missing = 0, k;
    if ((v = opt_value(argc, argv, i, "--user", &missing))) {
        a->user = v;
    } else if ((v = opt_value(argc, argv, i, "--id", &missing))) {
        a->id = v;
    } else if ((v = opt_value(argc, argv, i, "--date-order", &missing))) {
        if (strcmp(v, "dmy") != 0 && strcmp(v, "mdy") != 0)
            return 100 + cli_usage_error(NULL, "--date-order takes dmy or mdy, not ", v);
        a->date_order = v;
    } else if ((v = opt_value(argc, argv, i, "--cacert", &missing))) {
        a->cacert = v;
    } else if ((v = opt_value(argc, argv, i, "--output", &missing)) || (v = opt_value(argc, argv, i, "-o", &missing))) {
        a->output = v;
    } else if ((v = opt_value(argc, argv, i, "--timeout", &missing))) {
        char *end;
        a->timeout = strtod(v, &end);
        if (!*v || *end || !(a->timeout > 0) || a->timeout > 1e6)
            return 100 + cli_usage_error(NULL, "--timeout takes a number of seconds above 0, not ", v);
    } else if ((v = opt_value(argc, argv, i, "--max-depth", &missing))) {
        if ((a->max_depth = small_int(v, 0, 1000)) < 0)
            return 100 + cli_usage_error(NULL, "--max-depth takes a number from 0 to 1000, not ", v);
    } else if ((v = opt_value(argc, argv, i, "--jobs", &missing)) || (v = opt_value(argc, argv, i, "-j", &missing))) {
        if ((a->jobs = small_int(v, 1, 32)) < 0)
            return 100 + cli_usage_error(NULL, "--jobs takes a number from 1 to 32, not ", v);
    } else if ((v = opt_value(argc, argv, i, "--format", &missing))) {
        if ((k = word_index(v, formats)) < 0)
            return 100 + cli_usage_error(NULL, "--format takes json, ndjson, csv or table, not ", v);
        a->format = (enum out_format)(FMT_JSON + k);
    } else if ((v = opt_value(argc, argv, i, "--sort", &missing))) {
        if ((k = word_index(v, sorts)) < 0)
            return 100 + cli_usage_error(NULL, "--sort takes name, size or time, not ", v);
        a->sort = (enum sort_key)(SORT_NAME + k);
    } else if ((v = opt_value(argc, argv, i, "--time-style", &missing))) {
        if ((k = word_index(v, styles)) < 0)
            return 100 + cli_usage_error(NULL, "--time-style takes iso, full or local, not ", v);
        a->time_style = (enum time_style)(TS_ISO + k);
    } else if ((v = opt_value(argc, argv, i, "--fields", &missing))) {
        int rc = parse_fields(a, v);
        if (rc)
            return 100 + rc;
    } else if ((v = opt_value(argc, argv, i, "--include", &missing))) {
        if (a->ninclude == MAX_GLOBS)
            return 100 + cli_usage_error(NULL, "too many --include patterns", NULL);
        a->include[a->ninclude++] = v;
    } else if ((v = opt_value(argc, argv, i, "--exclude", &missing))) {
        if (a->nexclude == MAX_GLOBS)
            return 100 + cli_usage_error(NULL, "too many --exclude patterns", NULL);
        a->exclude[a->nexclude++] = v;
    } else if (missing) {
        return 100 + cli_usage_error(NULL, "option needs a value: ", s);
    } else {
        return 0;
    }
    return 1;
}

/* A flag; 1 when s was one. */
static int flag_option(const char *s, args *a)
{
    static const struct {
        const char *name, *alt;
        size_t off;
    } flags[] = {
        {"--full", NULL, offsetof(args, full)},
        {"--pretty", NULL, offsetof(args, pretty)},
        {"--recursive", "-R", offsetof(args, recursive)},
        {"--insecure", "-k", offsetof(args, insecure)},
        {"--force", "-f", offsetof(args, force)},
        {"--continue", "-c", offsetof(args, resume)},
        {"--utc", NULL, offsetof(args, utc)},
        {"--bytes", NULL, offsetof(args, bytes)},
        {"--reverse", "-r", offsetof(args, reverse)},
        {"--dirs-first", NULL, offsetof(args, dirs_first)},
        {"--quiet", "-q", offsetof(args, quiet)},
        {"--head-sizes", NULL, offsetof(args, head_sizes)},
    };
    if (strcmp(s, "--table") == 0) {
        a->format = FMT_TABLE;
        return 1;
    }
    for (size_t k = 0; k < sizeof flags / sizeof flags[0]; k++)
        if (strcmp(s, flags[k].name) == 0 || (flags[k].alt && strcmp(s, flags[k].alt) == 0)) {
            *(int *)((char *)a + flags[k].off) = 1;
            return 1;
        }
    return 0;
}

/* Checks the command, its argument count and the options that apply to it. */
static int check_command(args *a, int want_help)
{
    if (!a->cmd) {
        if (want_help) {
            cli_print_help(NULL, stdout);
            return -1;
        }
        return cli_usage_error(NULL, "no command given", NULL);
    }
    const struct cmd_help *h = find_cmd(a->cmd);
    if (!h)
        return unknown_command(a->cmd);
    a->cmd = h->name;
    if (want_help || strcmp(a->cmd, "help") == 0) {
        if (strcmp(a->cmd, "help") == 0 && a->npos == 1 && !find_cmd(a->pos[0]))
            return unknown_command(a->pos[0]);
        cli_print_help(strcmp(a->cmd, "help") == 0 && a->npos ? a->pos[0] : want_help ? a->cmd : NULL, stdout);
        return -1;
    }
    int min = h->min, max = h->max;
    if (strcmp(a->cmd, "get") == 0 && a->recursive)
        min = 2, max = 3;
    else if (strcmp(a->cmd, "get") == 0)
        max = 2;
    if (a->npos < min || a->npos > max)
        return cli_usage_error(a->cmd, "wrong number of arguments for ", a->cmd);
    int is_list = strcmp(a->cmd, "list") == 0, is_parse = strcmp(a->cmd, "parse") == 0;
    if (a->format != FMT_LIBRARY && !is_list && !is_parse && strcmp(a->cmd, "du") != 0)
        return cli_usage_error(a->cmd, "--format and --table apply to list, du and parse, not ", a->cmd);
    if (is_parse && (a->user || a->id || a->date_order))
        return cli_usage_error(a->cmd, "parse takes no settings (--user, --id, --date-order)", NULL);
    if (a->recursive && !is_list && strcmp(a->cmd, "get") != 0)
        return cli_usage_error(a->cmd, "-R applies to list and get, not ", a->cmd);
    if (a->output && strcmp(a->cmd, "get") != 0)
        return cli_usage_error(a->cmd, "-o applies to get, not ", a->cmd);
    if (a->head_sizes && !is_list && strcmp(a->cmd, "du") != 0 && !(strcmp(a->cmd, "get") == 0 && a->recursive))
        return cli_usage_error(a->cmd, "--head-sizes applies to list, du and get -R, not ", a->cmd);
    if (a->output && a->recursive)
        return cli_usage_error(a->cmd, "get -R writes into a folder (DIR), not -o", NULL);
    if (a->full && (a->recursive || a->format != FMT_LIBRARY))
        return cli_usage_error(a->cmd, "--full prints one library document: not with -R or --format", NULL);
    return 0;
}

int cli_parse_args(int argc, char **argv, args *a)
{
    int only_pos = 0, want_help = 0;
    memset(a, 0, sizeof *a);
    a->max_depth = -1;
    a->jobs = 4;
    for (int i = 1; i < argc; i++) {
        const char *s = argv[i];
        if (only_pos || s[0] != '-' || s[1] == '\0') {
            if (!a->cmd)
                a->cmd = s;
            else if (a->npos < MAX_POS)
                a->pos[a->npos++] = s;
            else
                return cli_usage_error(a->cmd, "too many arguments: ", s);
            continue;
        }
        if (strcmp(s, "--") == 0) {
            only_pos = 1;
        } else if (strcmp(s, "--help") == 0 || strcmp(s, "-h") == 0) {
            want_help = 1;
        } else if (strcmp(s, "--version") == 0) {
            printf("kpaspnet %s (library %s, runtime type %s, caps %d)\n", KPASPNET_TOOL_VERSION, kpaspnet_version(),
                   kpaspnet_runtime_type(), kpaspnet_caps());
            return -1;
        } else if (!flag_option(s, a)) {
            int rc = valued_option(argc, argv, &i, a);
            if (rc > 1)
                return rc - 100;
            if (rc == 0)
                return cli_usage_error(a->cmd && find_cmd(a->cmd) ? a->cmd : NULL, "unknown option: ", s);
        }
    }
    return check_command(a, want_help);
}
