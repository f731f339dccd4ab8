/*
 * tcxfill.cc - tcxfill IFNAME: fills the TCX ingress of IFNAME with links
 * of a program that leaves every frame to what comes next, as many as the
 * kernel takes, prints "full N" and holds them until it is ended
 * (SIGTERM).  A program attached after that is refused, as
 * the end-to-end test of the driver host needs for an interface its fast
 * path cannot get onto.  Raw bpf system calls: it needs no library.
 */
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <linux/bpf.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

/* enum bpf_attach_type of kernel 6.6 on; older headers lack it */
#define TCXFILL_TCX_INGRESS 46u

namespace
{

long bpf(int cmd, bpf_attr *attr)
{
    return syscall(SYS_bpf, cmd, attr, sizeof *attr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: tcxfill IFNAME\n");
        return 2;
    }
    const unsigned ifindex = if_nametoindex(argv[1]);
    if (ifindex == 0) {
        fprintf(stderr, "tcxfill: no interface %s\n", argv[1]);
        return 1;
    }
    /* r0 = -1 (TCX_NEXT); exit.  A program goes onto a hook once: each
     * link has a program of its own. */
    bpf_insn insns[2];
    memset(insns, 0, sizeof insns);
    insns[0].code = BPF_ALU64 | BPF_MOV | BPF_K;
    insns[0].dst_reg = BPF_REG_0;
    insns[0].imm = -1;
    insns[1].code = BPF_JMP | BPF_EXIT;
    static const char license[] = "GPL";
    int links = 0;
    for (; links < 4096; links++) {
        bpf_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.prog_type = BPF_PROG_TYPE_SCHED_CLS;
        attr.insns = (uint64_t)(uintptr_t)insns;
        attr.insn_cnt = 2;
        attr.license = (uint64_t)(uintptr_t)license;
        int prog = (int)bpf(BPF_PROG_LOAD, &attr);
        if (prog < 0) {
            fprintf(stderr, "tcxfill: cannot load the program: %s\n", strerror(errno));
            return 1;
        }
        memset(&attr, 0, sizeof attr);
        attr.link_create.prog_fd = (uint32_t)prog;
        attr.link_create.target_ifindex = ifindex;
        attr.link_create.attach_type = TCXFILL_TCX_INGRESS;
        if (bpf(BPF_LINK_CREATE, &attr) < 0) {
            close(prog);
            break;
        }
    }
    if (links == 0) {
        fprintf(stderr, "tcxfill: cannot attach to %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    printf("full %d\n", links);
    fflush(stdout);
    for (;;)
        pause();
}
