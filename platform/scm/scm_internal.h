/*
 * scm_internal.h - what the parts of the service control manager share:
 * handles, the record kept in a service's lock file, run-time paths, the
 * registry key of a service, and the built-in service.  Not for use outside
 * platform/scm.
 */
#ifndef PLATFORM_SCM_SCM_INTERNAL_H
#define PLATFORM_SCM_SCM_INTERNAL_H

#include "platform/scm/scm.h"

#include <cstddef>
#include <cstdint>

#define SCM_SERVICES_KEY "SYSTEM\\Services"
#define SCM_DEFAULT_DIR "/run/tellurix/scm"
#define SCM_ENV_SERVICE "KIV_SCM_SERVICE" /* set for a started program: its service name */
#define SCM_ENV_LOCK_FD "KIV_SCM_LOCK_FD" /* and the descriptor of its held lock file */
#define SCM_PATH_SIZE 4096

#define SCM_HANDLE_MAGIC 0x4b53484eu /* a live handle */
#define SCM_RECORD_MAGIC 0x4b53434du

enum scm_handle_kind { SCM_KIND_MANAGER = 1, SCM_KIND_SERVICE = 2 };

struct scm_handle {
    uint32_t magic;
    int kind;
    uint32_t access;
    bool builtin; /* RemoteAccess */
    bool remote;  /* carried out by the request socket's server */
    char name[SCM_MAX_NAME + 1];
};

/* At offset 0 of "<name>.lock": written by the starter's child before the
 * program runs, then by the service at each status report.  check makes a
 * read that overlapped a write detectable. */
struct scm_lock_record {
    uint32_t magic;
    uint32_t pid;
    scm_service_status status;
    uint32_t check;
};
static_assert(sizeof(scm_service_status) == 28, "status record layout");
static_assert(sizeof(scm_lock_record) == 40, "lock record layout");
static_assert(offsetof(scm_lock_record, check) == 36, "lock record layout");

/* Sets (null or empty: clears) the calling thread's scm_reason, as one
 * line of at most SCM_MAX_REASON - 1 bytes. */
void scm_set_reason(const char *text);
/* Sets the thread's errno behind SCM_ERR_IO and returns SCM_ERR_IO. */
int scm_io_error(int err);
/* An errno as a result code: ENOENT, EACCES and EPERM have codes of their
 * own, anything else is SCM_ERR_IO. */
int scm_errno_result(int err);

/* "<dir>/<file>" into out; false when it does not fit. */
bool scm_state_path(const char *file, char *out);
/* "<dir>/<lower-case name>.lock" into out. */
bool scm_lock_path(const char *name, char *out);
/* Creates the run-time directory and those above it when missing. */
int scm_make_state_dir();

uint32_t scm_record_check(const scm_lock_record *record);
/* Reads the record of an open lock file; false when it holds none (empty,
 * short or damaged). */
bool scm_read_record(int fd, scm_lock_record *record);
/* Fills magic and check and writes the record (async-signal-safe). */
bool scm_write_record(int fd, scm_lock_record *record);

/* 1 when the lock file of the service is held (its program lives), 0 when
 * not; the record (when held and present) into *record, *has_record says
 * whether there was one.  An SCM_ERR_ code as a negative number on failure. */
int scm_probe_service(const char *name, scm_lock_record *record, bool *has_record);

/* Reads the service's key into config (the built-in one may lack it). */
int scm_read_config(const scm_handle *service, scm_service_config *config);

/* Holds the database lock shared for a start: SCM_ERR_DATABASE_LOCKED when
 * another holder has it.  *fd is then released with close(). */
int scm_share_database(int *fd);

/* The request socket's client: SCM_REQUEST_ START, STOP or QUERY of the
 * named service, carried out by the server; its result, and *status (may
 * be null) as the server saw it. */
int scm_remote_request(uint32_t op, const char *name, scm_service_status *status);
/* The request op of a user-defined control (SCM_CONTROL_USER_FIRST to
 * SCM_CONTROL_USER_LAST), and the control of such an op (0 for any other). */
#define SCM_REQUEST_USER_CONTROL 0x100u
inline uint32_t scm_request_of_control(uint32_t control)
{
    return SCM_REQUEST_USER_CONTROL | control;
}
inline uint32_t scm_control_of_request(uint32_t op)
{
    uint32_t control = op & ~SCM_REQUEST_USER_CONTROL;
    return (op & SCM_REQUEST_USER_CONTROL) != 0 && control >= SCM_CONTROL_USER_FIRST &&
                   control <= SCM_CONTROL_USER_LAST
               ? control
               : 0;
}
/* SCM_OK when a request socket exists in the run-time directory,
 * SCM_ERR_NO_MANAGER when there is none, SCM_ERR_ACCESS_DENIED when the
 * caller may not look. */
int scm_request_socket_present();
/* Connections of members (not root) that the request server serves now
 * (tests). */
int scm_request_server_members_served(scm_request_server *server);

/* ---- services that are systemd units (systemd.cc) ---- */

#define SCM_MAX_UNIT 256 /* bytes of a unit name, terminator included */

/* True where systemd is the init (or KIV_SCM_SYSTEMCTL names a stand-in). */
bool scm_systemd_is_init();
/* The unit of the service key at keyPath into unit: empty when the key
 * names none or systemd is not the init; SCM_ERR_BAD_CONFIG for a value
 * that is no unit name. */
int scm_read_unit(const char *keyPath, char *unit, size_t size);
/* scm_read_unit for the service's key (never the built-in one's). */
int scm_service_unit(const scm_handle *service, char *unit);
/* The unit's state as a service status. */
int scm_unit_status(const char *unit, scm_service_status *status);
/* The same, and its main process into *pid (may be null; 0 when it has
 * none). */
int scm_unit_main_pid(const char *unit, scm_service_status *status, uint32_t *pid);
/* systemctl start (waits for the start job); SCM_ERR_ALREADY_RUNNING while
 * it runs or starts. */
int scm_unit_start(const char *unit);
/* systemctl stop without waiting; SCM_ERR_NOT_ACTIVE when stopped,
 * SCM_ERR_CANNOT_ACCEPT while it stops already.  *status (may be null)
 * the unit's status before. */
int scm_unit_stop(const char *unit, scm_service_status *status);
/* Automatic start (2) enables the unit, any other type disables it. */
int scm_unit_set_start_type(const char *unit, uint32_t startType);
/* systemd-run, which gives a spawned program a scope of its own, or null
 * where systemd is not the init or the starter is not root
 * (KIV_SCM_SYSTEMD_RUN names a stand-in, for tests). */
const char *scm_systemd_run_path();

bool scm_is_builtin(const char *name);
int scm_builtin_start();
int scm_builtin_status(scm_service_status *status);
int scm_builtin_stop(scm_service_status *status);

#endif
