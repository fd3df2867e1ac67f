/* cli_verbose.c: the -v trace of every request the tool makes, on standard error as curl -v writes it:
 * "> " the request's lines, "< " the answer's status line and headers, and with -vv "* " libcurl's
 * notes (connects, reused connections) and the transfer's timings. Credentials never show: the values
 * of Authorization, Proxy-Authorization and cookie headers are replaced. Any unit attaches it to a
 * handle with cli_verbose_attach (cli_apply_tls does so for every handle of the tool). */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <curl/curl.h>

#include "cli.h"

static int g_level; /* 0 off, 1 -v, 2 -vv */

void cli_verbose_init(int level) { g_level = level; }

/* Headers whose values are secrets: the value goes, the scheme word of an Authorization stays. */
static size_t secret_value_at(const char *line, size_t n)
{
    static const char *const names[] = {"Authorization:", "Proxy-Authorization:", "Cookie:", "Set-Cookie:"};
    for (size_t k = 0; k < sizeof names / sizeof names[0]; k++) {
        size_t nl = strlen(names[k]);
        if (n >= nl && strncasecmp(line, names[k], nl) == 0) {
            size_t v = nl + strspn(line + nl, " ");
            if (k < 2) {
                const char *sp = memchr(line + v, ' ', n - v);
                if (sp)
                    v = (size_t)(sp - line) + 1;
            }
            return v;
        }
    }
    return 0;
}

/* Text with the user information of any URL in it ("//user:password@") replaced: libcurl's notes may
 * quote the URL of a request, and the tool's credentials travel in it. */
static void put_text(const char *s, size_t n)
{
    const char *p = s, *end = s + n;
    while (p < end) {
        const char *sl = memmem(p, (size_t)(end - p), "//", 2);
        const char *q = sl ? sl + 2 : end, *at = NULL;
        for (const char *h = q; h < end && !strchr("/?#'\" \t", *h); h++)
            if (*h == '@')
                at = h;
        cli_put_name(p, (size_t)(q - p), stderr);
        if (at)
            fputs("[redacted]", stderr);
        p = at ? at : q;
    }
}

/* One line (without its CR LF) behind its mark, control bytes as '?' so a server's header cannot
 * drive the terminal. */
static void put_line(char mark, const char *line, size_t n)
{
    size_t cut = mark == '*' ? 0 : secret_value_at(line, n);
    fputc(mark, stderr);
    fputc(' ', stderr);
    put_text(line, cut ? cut : n);
    if (cut)
        fputs("[redacted]", stderr);
    fputc('\n', stderr);
}

/* -vv: where the time to the answer went, once its status line is in. */
static void put_wait(CURL *h)
{
    curl_off_t dns = 0, conn = 0, tls = 0, sent = 0, first = 0;
    curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &dns);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &conn);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls);
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &first);
    fprintf(stderr, "* answer after %.1f ms (name %.1f, connect %.1f, tls %.1f, request sent %.1f)\n",
            (double)first / 1000.0, (double)dns / 1000.0, (double)conn / 1000.0, (double)tls / 1000.0,
            (double)sent / 1000.0);
}

static int on_debug(CURL *h, curl_infotype type, char *data, size_t size, void *ud)
{
    (void)ud;
    char mark = type == CURLINFO_HEADER_OUT ? '>' : type == CURLINFO_HEADER_IN ? '<' : '*';
    if ((type != CURLINFO_HEADER_OUT && type != CURLINFO_HEADER_IN && type != CURLINFO_TEXT) ||
        (type == CURLINFO_TEXT && g_level < 2))
        return 0;
    flockfile(stderr); /* the crawl's threads trace at once: one block stays whole */
    for (const char *p = data, *end = data + size; p < end;) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        const char *stop = nl ? nl : end;
        size_t n = (size_t)(stop - p);
        if (n && p[n - 1] == '\r')
            n--;
        if (n) {
            if (g_level >= 2 && type == CURLINFO_HEADER_IN && n > 5 && memcmp(p, "HTTP/", 5) == 0)
                put_wait(h);
            put_line(mark, p, n);
        }
        p = nl ? nl + 1 : end;
    }
    funlockfile(stderr);
    return 0;
}

void cli_verbose_attach(void *h)
{
    if (!g_level)
        return;
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
}

void cli_verbose_done(void *h)
{
    curl_off_t total = 0, got = 0;
    if (g_level < 2)
        return;
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got);
    fprintf(stderr, "* done after %.1f ms, %lld bytes received\n", (double)total / 1000.0, (long long)got);
}
