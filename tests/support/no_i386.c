/* Runs a command as on a kernel built without 32-bit support (no
 * CONFIG_IA32_EMULATION, or ia32_emulation=0), for the test matrix: a
 * seccomp filter kills any task at its first i386 system call, so an i386
 * program dies as it starts and int $0x80 is no way in.
 *
 *   no_i386 COMMAND [ARG...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {(unsigned short)(sizeof code / sizeof code[0]), code};
    if (argc < 2) {
        fprintf(stderr, "usage: no_i386 COMMAND [ARG...]\n");
        return 2;
    }
    /* Root may filter itself as it is; anyone else only under
     * no-new-privileges. */
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0 &&
        (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)) {
        fprintf(stderr, "no_i386: cannot filter: %s\n", strerror(errno));
        return 125;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "no_i386: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
