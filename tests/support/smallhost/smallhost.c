// Test support: an LD_PRELOAD library that makes the machine look as if it
// had SMALLHOST_MIB MiB of physical memory. Only sysconf(_SC_PHYS_PAGES) is
// answered differently (what ggml's CPU device reports as host memory);
// every other query, and every query while SMALLHOST_MIB is unset or not a
// whole number, goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

typedef long (*sysconf_fn)(int);

static sysconf_fn g_real_sysconf;

static sysconf_fn real_sysconf(void) {
    sysconf_fn fn = __atomic_load_n(&g_real_sysconf, __ATOMIC_ACQUIRE);
    if (fn == NULL) {
        // racing threads all find the same symbol
        fn = (sysconf_fn) dlsym(RTLD_NEXT, "sysconf");
        __atomic_store_n(&g_real_sysconf, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

long sysconf(int name) {
    if (name == _SC_PHYS_PAGES) {
        const char * text = getenv("SMALLHOST_MIB");
        if (text != NULL && *text != '\0') {
            char *             end = NULL;
            unsigned long long mib = strtoull(text, &end, 10);
            long               page = real_sysconf()(_SC_PAGESIZE);
            if (*end == '\0' && page > 0) {
                return (long) (mib * 1048576ULL / (unsigned long long) page);
            }
        }
    }
    return real_sysconf()(name);
}
