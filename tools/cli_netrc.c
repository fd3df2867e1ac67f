/* cli_netrc.c: credentials from a netrc file (~/.netrc, or --netrc-file), as curl, wget and lftp read
 * it. The text is a run of tokens split by blanks and newlines; a token may be double-quoted, with
 * backslash escaping the next character. Understood:
 *   machine NAME    starts the entry of host NAME (compared without case)
 *   default         starts the entry for any host; only the first entry that fits is used
 *   login NAME      password SECRET   account X (ignored)
 *   macdef NAME     a macro: everything up to the next empty line is skipped
 * Any other token is skipped. The file's text is wiped before its memory is released. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "cli.h"

/* A netrc is small; one much larger is not one. */
#define NETRC_MAX (1u << 20)
#define TOKEN_MAX 1024

/* The whole file, NUL-terminated, in *n bytes; NULL with errno set. */
static char *read_small(const char *path, size_t *n)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    char *buf = malloc(NETRC_MAX + 1);
    *n = 0;
    while (buf && *n < NETRC_MAX) {
        ssize_t r = read(fd, buf + *n, NETRC_MAX - *n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r < 0) {
                int e = errno;
                explicit_bzero(buf, *n);
                free(buf);
                buf = NULL;
                errno = e;
            }
            break;
        }
        *n += (size_t)r;
    }
    if (buf)
        buf[*n] = '\0';
    close(fd);
    return buf;
}

/* The next token of p..end into tok (cut at TOKEN_MAX - 1 bytes); the cursor after it, or NULL at the end. */
static const char *next_token(const char *p, const char *end, char *tok)
{
    while (p < end && strchr(" \t\r\n", *p))
        p++;
    if (p == end)
        return NULL;
    size_t n = 0;
    if (*p == '"') {
        for (p++; p < end && *p != '"'; p++) {
            if (*p == '\\' && p + 1 < end)
                p++;
            if (n + 1 < TOKEN_MAX)
                tok[n++] = *p;
        }
        p += p < end;
    } else {
        for (; p < end && !strchr(" \t\r\n", *p); p++)
            if (n + 1 < TOKEN_MAX)
                tok[n++] = *p;
    }
    tok[n] = '\0';
    return p;
}

/* Past a macro's body: the next empty line. */
static const char *skip_macro(const char *p, const char *end)
{
    const char *blank = memmem(p, (size_t)(end - p), "\n\n", 2);
    return blank ? blank + 2 : end;
}

typedef struct found {
    char login[TOKEN_MAX], password[TOKEN_MAX];
    int in_entry, have_login, have_password;
} found;

/* Whether the entry just read answers for the login asked (any login when NULL). */
static int fits(const found *f, const char *login)
{
    return f->in_entry && f->have_password && (!login || (f->have_login && strcmp(f->login, login) == 0));
}

static int lookup(const char *p, const char *end, const char *host, const char *login, found *f)
{
    char tok[TOKEN_MAX];
    memset(f, 0, sizeof *f);
    while ((p = next_token(p, end, tok))) {
        if (strcmp(tok, "machine") == 0 || strcmp(tok, "default") == 0) {
            if (fits(f, login))
                break;
            int is_default = tok[0] == 'd';
            memset(f, 0, sizeof *f);
            if (!is_default && !(p = next_token(p, end, tok)))
                break;
            f->in_entry = is_default || strcasecmp(tok, host) == 0;
        } else if (strcmp(tok, "macdef") == 0) {
            p = skip_macro(p, end);
        } else if (strcmp(tok, "login") == 0 || strcmp(tok, "password") == 0 || strcmp(tok, "account") == 0) {
            int which = tok[0];
            if (!(p = next_token(p, end, tok)))
                break;
            if (f->in_entry && which == 'l')
                memcpy(f->login, tok, sizeof tok), f->have_login = 1;
            else if (f->in_entry && which == 'p')
                memcpy(f->password, tok, sizeof tok), f->have_password = 1;
        }
    }
    explicit_bzero(tok, sizeof tok);
    return fits(f, login);
}

int cli_netrc_lookup(const char *path, const char *host, const char *login, char **user, char **pass)
{
    size_t n;
    *user = *pass = NULL;
    char *text = read_small(path, &n);
    if (!text)
        return -1;
    found *f = malloc(sizeof *f);
    int rc = 1;
    if (!f) {
        errno = ENOMEM;
        rc = -1;
    } else if (lookup(text, text + n, host, login, f)) {
        *user = strdup(f->have_login ? f->login : "");
        *pass = strdup(f->password);
        rc = *user && *pass ? 0 : -1;
        if (rc) {
            free(*user);
            cli_wipe_free(*pass);
            *user = *pass = NULL;
            errno = ENOMEM;
        }
    }
    if (f) {
        explicit_bzero(f, sizeof *f);
        free(f);
    }
    explicit_bzero(text, n);
    free(text);
    return rc;
}
