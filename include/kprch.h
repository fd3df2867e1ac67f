/* kprch.h: the plug-in handler table a host player reads from a listing source. Plain C. */
#ifndef KPRCH_H
#define KPRCH_H

#include "korvalin-io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every operation. The values are ABI. */
enum {
    KPRCH_OK = 0,
    KPRCH_E_AUTH = -1,          /* credentials refused (HTTP 401, 403, 407) */
    KPRCH_E_NOTFOUND = -2,      /* no such folder or file (HTTP 404, 410), or a path that names none */
    KPRCH_E_RATE = -3,          /* rate limited (HTTP 429) */
    KPRCH_E_NETWORK = -4,       /* transport failure, HTTP 408, HTTP 500 and up */
    KPRCH_E_PROTOCOL = -5,      /* any other unusable answer, out of memory */
    KPRCH_E_NOTSUPPORTED = -6,  /* the operation or transport cannot do it */
    KPRCH_E_REFUSED_WRITE = -7, /* declared for hosts; never returned by this source */
    KPRCH_E_CONFIG = -8,        /* bad settings or arguments */
    KPRCH_E_BUFFER = -9         /* output buffer too small */
};

/* Every slot leaves the answer (or an error document) in out, cap bytes including the NUL, delivered
 * whole or not at all, and returns a KPRCH_ status. */
typedef struct kprch_handler {
    const char *runtime_type;
    unsigned int caps;
    int (*validate)(const korvalin_io *io, const char *settings_json, char *out, int cap);
    int (*list)(const korvalin_io *io, const char *settings_json, const char *folder_id, char *out, int cap);
    int (*stream_url)(const korvalin_io *io, const char *settings_json, const char *entry_json, char *out, int cap);
    int (*download)(const korvalin_io *io, const char *settings_json, const char *config_json, char *out, int cap);
} kprch_handler;

/* The handler table of this library; the same address on every call. */
const kprch_handler *kprch_get(void);

#ifdef __cplusplus
}
#endif
#endif
