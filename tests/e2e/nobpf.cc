/*
 * nobpf.cc - nobpf ERRNO PROGRAM [ARGUMENT...]: runs PROGRAM with every bpf
 * system call answered by ERRNO (EPERM: as a process without CAP_BPF gets
 * it; ENOSYS: as in a container whose filter lacks the call), through a
 * seccomp filter that the program and its children inherit.  Used by the
 * end-to-end test of the driver host without its fast path.
 */
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NOBPF_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NOBPF_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define NOBPF_ARCH AUDIT_ARCH_I386
#else
#error "nobpf: no seccomp architecture for this machine"
#endif

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: nobpf EPERM|ENOSYS PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    unsigned err;
    if (strcmp(argv[1], "EPERM") == 0)
        err = EPERM;
    else if (strcmp(argv[1], "ENOSYS") == 0)
        err = ENOSYS;
    else {
        fprintf(stderr, "nobpf: %s: EPERM or ENOSYS\n", argv[1]);
        return 2;
    }
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NOBPF_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_bpf, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        fprintf(stderr, "nobpf: cannot install the filter: %s\n", strerror(errno));
        return 1;
    }
    execvp(argv[2], argv + 2);
    fprintf(stderr, "nobpf: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
