/*
 * loader.h - the fast path's program in the kernel: loading, the maps,
 * the links on the lower interfaces, and runs of the program on a frame in
 * user space (BPF_PROG_TEST_RUN) for the tests.
 *
 * Built only where clang's BPF target, libbpf and bpftool are (the build
 * defines KIV_FASTPATH=1); elsewhere every call fails with the reason.
 * Called by the driver host's main thread; ovfp_test_run by tests on any
 * thread.
 */
#ifndef DRIVER_FASTPATH_LOADER_H
#define DRIVER_FASTPATH_LOADER_H

#include <cstddef>
#include <cstdint>

/* Loads the program and its maps and gives the maps to the driver side
 * (ovfp_install).  -1 with the reason in why (no CAP_BPF, no bpf() system
 * call, an older kernel, a build without the fast path). */
int ovfp_load(char *why, size_t size);
/* The same from an object file of the program (a test's variant). */
int ovfp_load_file(const char *path, char *why, size_t size);
/* Takes the maps from the driver side, detaches every link, frees all. */
void ovfp_unload();
bool ovfp_loaded();
/* The program on the ingress of an interface (TCX), through a link this
 * process holds: when the process ends, the link and the program go. */
int ovfp_attach(uint32_t ifindex, char *why, size_t size);
void ovfp_detach(uint32_t ifindex);
/* The socket filter for the driver host's packet rings on the lower
 * interfaces (SO_ATTACH_BPF), -1 when not loaded. */
int ovfp_tap_fd();

/* One run of the program on a frame, as if it arrived on ingress_ifindex;
 * gso_segs and gso_size make it a super-frame.  0 with the program's
 * verdict (TC_ACT_OK 0, TC_ACT_SHOT 2, TC_ACT_REDIRECT 7) and the frame as
 * it leaves in out (*out_length bytes); -1 when the run failed. */
int ovfp_test_run(const uint8_t *frame, uint32_t length, uint32_t ingress_ifindex,
                  uint32_t gso_segs, uint32_t gso_size, uint8_t *out, uint32_t *out_length,
                  uint32_t *verdict);

#endif
