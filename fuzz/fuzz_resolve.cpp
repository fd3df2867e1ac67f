// libFuzzer target: kpdlp_resolve and kpdlp_child_name.
//
// Input layout: [0] the output capacity code (0 gives 8192 + 1, else the byte), then the base URL, a NUL
// byte, and the reference (the rest; a reference without the NUL is empty).
#include "fuzz_check.h"
#include "listing_parse.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 20000)
        return 0;
    size_t cap = data[0] ? data[0] : 8193;
    // Both strings in exact-size heap copies, so a read past either NUL faults.
    const uint8_t *rest = data + 1, *end = data + size;
    const uint8_t *nul = (const uint8_t *)memchr(rest, 0, (size_t)(end - rest));
    size_t bn = nul ? (size_t)(nul - rest) : (size_t)(end - rest);
    size_t rn = nul ? (size_t)(end - nul - 1) : 0;
    char *base = (char *)malloc(bn + 1), *ref = (char *)malloc(rn + 1), *out = (char *)malloc(cap);
    memcpy(base, rest, bn);
    base[bn] = 0;
    if (rn)
        memcpy(ref, nul + 1, rn);
    ref[rn] = 0;

    memset(out, 0x5a, cap);
    int rc = kpdlp_resolve(base, ref, out, cap);
    check(rc == 0 || rc == -1);
    size_t on = strnlen(out, cap);
    check(on < cap);           // always NUL-terminated inside the buffer
    check(rc == 0 || on == 0); // a failure leaves the empty string
    if (rc == 0) {
        // A resolved URL is absolute: resolving it again against anything gives itself.
        char *again = (char *)malloc(cap);
        check(kpdlp_resolve(base, out, again, cap) == 0 && strcmp(again, out) == 0);
        free(again);

        char *name = (char *)1;
        int is_dir = 7;
        int cr = kpdlp_child_name(base, out, &name, &is_dir);
        check(cr == 1 || cr == 0 || cr == -1);
        check(is_dir == 0 || (cr == 1 && is_dir == 1));
        check(cr == 1 ? name != nullptr : name == nullptr);
        if (name) {
            size_t nn = strlen(name);
            check(nn > 0 && strcmp(name, ".") && strcmp(name, "..") && !memchr(name, '/', nn));
            check(kpdlp_utf8_valid(name, nn) == 1);
        }
        free(name);
    }
    check(kpdlp_resolve(nullptr, ref, out, cap) == -1 && out[0] == 0);
    free(base);
    free(ref);
    free(out);
    return 0;
}
