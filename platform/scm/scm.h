/*
 * scm.h - the service control manager: services that the system starts,
 * stops and configures (the controller side), and the calls a service
 * program makes to run under it (the service side).
 *
 * Services are described in the registry store (platform/registry): the key
 * SYSTEM\Services\<name> with the values
 *   Program  KR_SZ     absolute path of the service's program (no arguments)
 *   Start    KR_DWORD  start type: 2 automatic, 3 on demand, 4 disabled;
 *                      missing means on demand
 *   Unit     KR_SZ     optional: the systemd unit that is the service
 *                      ("kivsvc.service"), see below
 * Service names compare without regard to case; a name holding '\' or '/'
 * or one the registry refuses is invalid.  Without systemd nothing here starts
 * automatic services at boot: type 2 starts like type 3 when asked.
 *
 * The built-in service "RemoteAccess" has no program: starting it switches
 * IPv4 forwarding on in the caller's network namespace, stopping it
 * switches it off, and it runs while forwarding is on.  Its start type may
 * be kept in its key like any other's (the key need not exist).
 *
 * Run-time state lives in a directory of its own, the environment variable
 * KIV_SCM_DIR or, when unset or empty, /run/tellurix/scm.  A service whose
 * program runs holds an exclusive flock on "<name>.lock" there (the name in
 * lower case); the lock file also holds its process id and the status it
 * reported last.  The lock goes with the process, so a service that died
 * is never reported running.  "database.lock" is the database lock.  The
 * lock files are mode 0600: a user who could open them could hold a lock
 * that stalls every start, so controlling services and reading their
 * status takes the privilege of their owner.
 *
 * Start spawns the program detached (a session of its own, its parent the
 * system's reaper, working directory "/", standard streams on /dev/null, an
 * empty signal mask and default signal actions, no descriptor of the
 * starter but the lock) with the starter's environment and
 * KIV_SCM_SERVICE=<name>; it returns once the program runs (its status is
 * then START_PENDING until the service reports) or failed to.  Stop sends
 * the process SIGTERM, which the service side turns into the STOP control.
 *
 * systemd: where systemd is the init (/run/systemd/system exists), a
 * service whose key names a Unit is that unit, so that one supervisor runs
 * it: its status is the unit's (active RUNNING, activating START_PENDING,
 * deactivating STOP_PENDING, inactive or failed STOPPED with the exit
 * status as service-specific code, or SCM_ERR_PROCESS_ABORTED after a
 * signal), a start is "systemctl start" (refused for start type 4 as
 * always), a stop "systemctl stop --no-block", and a start type change
 * enables the unit (2) or disables it (3, 4).  scm_apply_start_types brings
 * every such unit to its key's start type and starts the automatic ones;
 * kivscmd does so when it starts.  Without systemd the Unit is ignored.
 * Programs the manager spawns itself run, under systemd, in a scope of
 * their own (systemd-run --scope): they outlive their starter's control
 * group.
 *
 * Operators: the lock files keep everyone but root from controlling
 * services, so a root process (kivscmd) serves the request socket
 * "requests" in the run-time directory, mode 0660 with the operator group,
 * and carries out start, stop, status and user-defined control requests of
 * root and of that group's members (checked again on the peer's credentials), a member's
 * only for the service the tray controls (Tellurixsvc); everyone else, and
 * a member for any other service, is refused with SCM_ERR_ACCESS_DENIED.
 * Each connection is served on a thread of its own and must bring its whole
 * request within 2 s.  A caller that is not root and may
 * not write the run-time directory, where the socket exists, gets a manager
 * handle whose services are started, stopped, interrogated and queried
 * through the socket; their configuration and the database lock stay
 * refused (SCM_ERR_ACCESS_DENIED).  The server also writes the tray's own
 * few settings for that group (scm_request_set_value).
 *
 * Results: 0 (SCM_OK) or one of the SCM_ERR_ codes (the registry store's
 * codes keep their numbers).  scm_os_error gives the errno behind the
 * calling thread's last SCM_ERR_IO.  Every call may be made from any thread;
 * a handle must not be closed while another thread uses it.
 */
#ifndef PLATFORM_SCM_SCM_H
#define PLATFORM_SCM_SCM_H

#include <cstdint>

/* Results. */
#define SCM_OK 0
#define SCM_ERR_FILE_NOT_FOUND 2       /* the service's program does not exist */
#define SCM_ERR_ACCESS_DENIED 5        /* the system or the handle's access refused */
#define SCM_ERR_INVALID_HANDLE 6       /* null or wrong kind of handle */
#define SCM_ERR_BAD_CONFIG 13          /* the service's registry values are damaged */
#define SCM_ERR_INVALID_PARAM 87       /* bad argument */
#define SCM_ERR_INVALID_NAME 123       /* a service name refused (see above) */
#define SCM_ERR_INVALID_CONTROL 1052   /* a control code the service does not know */
#define SCM_ERR_DATABASE_LOCKED 1055   /* another holder has the database lock */
#define SCM_ERR_ALREADY_RUNNING 1056   /* start of a running service */
#define SCM_ERR_DISABLED 1058          /* start of a disabled service */
#define SCM_ERR_NO_SUCH_SERVICE 1060   /* no such service */
#define SCM_ERR_CANNOT_ACCEPT 1061     /* the service does not accept the control now */
#define SCM_ERR_NOT_ACTIVE 1062        /* control of a service that does not run */
#define SCM_ERR_NOT_UNDER_MANAGER 1063 /* dispatcher of a program the manager did not start */
#define SCM_ERR_SERVICE_SPECIFIC 1066  /* exit code: see serviceExitCode */
#define SCM_ERR_PROCESS_ABORTED 1067   /* exit code of a service that died */
#define SCM_ERR_IO 1117                /* any other failure of the system; see scm_os_error */
#define SCM_ERR_NO_MANAGER 1722        /* a request of an operator: no request server */

/* Start types. */
#define SCM_START_AUTO 2
#define SCM_START_DEMAND 3
#define SCM_START_DISABLED 4

/* Service states. */
#define SCM_STATE_STOPPED 1
#define SCM_STATE_START_PENDING 2
#define SCM_STATE_STOP_PENDING 3
#define SCM_STATE_RUNNING 4

/* Controls, and the bits of controlsAccepted that let them through. */
#define SCM_CONTROL_STOP 1
#define SCM_CONTROL_INTERROGATE 4
#define SCM_CONTROL_SHUTDOWN 5
#define SCM_ACCEPT_STOP 0x1
#define SCM_ACCEPT_SHUTDOWN 0x4
/* User-defined controls: their meaning is the service's own. */
#define SCM_CONTROL_USER_FIRST 128
#define SCM_CONTROL_USER_LAST 255

/* Access asked of scm_open_manager. */
#define SCM_MANAGER_CONNECT 0x1 /* open services, query them */
#define SCM_MANAGER_LOCK 0x8    /* lock the database */
#define SCM_MANAGER_ALL 0xF003F

/* Access asked of scm_open_service. */
#define SCM_SERVICE_QUERY_CONFIG 0x1
#define SCM_SERVICE_CHANGE_CONFIG 0x2
#define SCM_SERVICE_QUERY_STATUS 0x4
#define SCM_SERVICE_START 0x10
#define SCM_SERVICE_STOP 0x20
#define SCM_SERVICE_INTERROGATE 0x80
#define SCM_SERVICE_USER_CONTROL 0x100
#define SCM_SERVICE_ALL 0xF01FF

#define SCM_SERVICE_OWN_PROCESS 0x10

#define SCM_MAX_NAME 200     /* bytes of a service name */
#define SCM_MAX_PROGRAM 1024 /* bytes of a program path, terminator included */

/* The status a service reports and controllers read. */
struct scm_service_status {
    uint32_t serviceType;      /* SCM_SERVICE_OWN_PROCESS (and more bits the service sets) */
    uint32_t currentState;     /* SCM_STATE_ */
    uint32_t controlsAccepted; /* SCM_ACCEPT_ bits */
    uint32_t win32ExitCode;    /* 0, an SCM_ERR_ code, or SCM_ERR_SERVICE_SPECIFIC */
    uint32_t serviceExitCode;  /* the service's own code with SCM_ERR_SERVICE_SPECIFIC */
    uint32_t checkPoint;
    uint32_t waitHint; /* ms */
};

/* A service's configuration, as stored. */
struct scm_service_config {
    uint32_t serviceType; /* SCM_SERVICE_OWN_PROCESS */
    uint32_t startType;   /* SCM_START_ (0 and 1 are kept as read) */
    char program[SCM_MAX_PROGRAM];
};

struct scm_handle;
struct scm_lock;

/* ---- controller side ---- */

/* The run-time directory in use (the setting or its default). */
const char *scm_state_dir();
/* A short English text for a result code. */
const char *scm_strerror(int result);
/* The errno behind the calling thread's last SCM_ERR_IO. */
int scm_os_error();
/* The system's own words for why the calling thread's last start or stop
 * failed, where the system gave any (systemctl's message for a unit: "Operation
 * refused, unit kivsvc.service may be requested by dependency only ..."),
 * else empty.  Cleared by every start and stop; carried over the request
 * socket. */
const char *scm_reason();
#define SCM_MAX_REASON 256 /* bytes of a reason, terminator included */

/* Opens the manager.  Access beyond SCM_MANAGER_CONNECT needs the run-time
 * directory, which is created (mode 0755) when missing:
 * SCM_ERR_ACCESS_DENIED when the system refuses.  A user other than root
 * whom the system refuses goes through the request socket, and gets
 * SCM_ERR_NO_MANAGER when there is none (as later, when no server listens
 * on it). */
int scm_open_manager(uint32_t access, scm_handle **manager);
/* Opens a service: SCM_ERR_NO_SUCH_SERVICE when its key does not exist
 * (never for RemoteAccess), SCM_ERR_ACCESS_DENIED when the key cannot be
 * read, or written for SCM_SERVICE_CHANGE_CONFIG. */
int scm_open_service(scm_handle *manager, const char *name, uint32_t access, scm_handle **service);
/* Closes a manager or service handle; SCM_ERR_INVALID_HANDLE for null. */
int scm_close_handle(scm_handle *handle);

/* Reads the service's configuration (SCM_SERVICE_QUERY_CONFIG).  A Start
 * that is not a 4-byte integer of 0 to 4, or a Program that is not a text
 * of fewer than SCM_MAX_PROGRAM bytes, gives SCM_ERR_BAD_CONFIG. */
int scm_query_config(scm_handle *service, scm_service_config *config);
/* Writes only the start type (SCM_SERVICE_CHANGE_CONFIG): 2, 3 or 4, else
 * SCM_ERR_INVALID_PARAM. */
int scm_change_start_type(scm_handle *service, uint32_t startType);

/* Takes the database lock (SCM_MANAGER_LOCK); SCM_ERR_DATABASE_LOCKED when
 * another holder, in this process or another, has it.  The lock ends with
 * scm_unlock_database or with the process.  While it is held, starts by
 * other holders are refused with SCM_ERR_DATABASE_LOCKED; a start holds it
 * shared while it runs. */
int scm_lock_database(scm_handle *manager, scm_lock **lock);
int scm_unlock_database(scm_lock *lock);

/* Starts the service (SCM_SERVICE_START).  SCM_ERR_DISABLED for start type
 * 4, SCM_ERR_ALREADY_RUNNING while it runs (its process lives), SCM_ERR_BAD_CONFIG
 * for a missing or relative Program, SCM_ERR_FILE_NOT_FOUND or
 * SCM_ERR_ACCESS_DENIED when the program cannot be run. */
int scm_start_service(scm_handle *service);
/* Sends a control: SCM_CONTROL_STOP (SCM_SERVICE_STOP access; SIGTERM to the
 * service's process, refused with SCM_ERR_NOT_ACTIVE when it does not run
 * and SCM_ERR_CANNOT_ACCEPT when its last status does not accept STOP),
 * SCM_CONTROL_INTERROGATE (SCM_SERVICE_INTERROGATE), or a user-defined
 * control, SCM_CONTROL_USER_FIRST to SCM_CONTROL_USER_LAST
 * (SCM_SERVICE_USER_CONTROL): queued to the service's process (a unit's
 * main process) as scm_control_signal() with the control as its value,
 * which the dispatcher hands to the control handler; SCM_ERR_NOT_ACTIVE
 * when it does not run, SCM_ERR_CANNOT_ACCEPT while it stops or has no
 * process yet.  Any other control: SCM_ERR_INVALID_CONTROL.  *status (may
 * be null) receives the status as it stood when the control was sent. */
int scm_control_service(scm_handle *service, uint32_t control, scm_service_status *status);
/* The service's status (SCM_SERVICE_QUERY_STATUS): STOPPED when its process
 * does not run (win32ExitCode SCM_ERR_PROCESS_ABORTED when it ended without
 * reporting STOPPED), else the status it reported last (START_PENDING
 * before its first report). */
int scm_query_status(scm_handle *service, scm_service_status *status);

/* Applies the start types of the services that are systemd units to their
 * units (see above); SCM_OK where systemd is not the init.  The last
 * failure, after trying every service. */
int scm_apply_start_types();

/* One instance of a program per run-time directory: takes the lock
 * "<name>.instance" there for the rest of the process's life (not passed
 * to its children).  SCM_ERR_ALREADY_RUNNING when another process holds it,
 * with that process's id in *holder (may be null; 0 when unknown). */
int scm_hold_instance(const char *name, uint32_t *holder);

/* ---- the request socket's server (root) ---- */

#define SCM_REQUEST_START 1
#define SCM_REQUEST_STOP 2
#define SCM_REQUEST_QUERY 3
#define SCM_REQUEST_SET_VALUE 4

/* Bytes of a value an operator may have written. */
#define SCM_MAX_OPERATOR_DATA 1024

struct scm_request_server;

/* Creates the request socket (replacing one left behind) with the group
 * group and serves it on a thread of its own.  SCM_OK and *server, or an
 * SCM_ERR_ code with *server null. */
int scm_request_server_start(uint32_t group, scm_request_server **server);
/* Stops serving, removes the socket, frees the server (null is ignored). */
void scm_request_server_stop(scm_request_server *server);

/* The operators' settings: the registry store is root's (members of the
 * operator group only read it), so the server also writes, for root and
 * that group's members, the few values of the tray's key that the tray
 * changes, and nothing else: in the key SOFTWARE\Tellurix\1.4 exactly
 * (names without regard to case), KivState and WarnOnStop (KR_DWORD) and
 * Adapters (KR_MULTI_SZ, at most SCM_MAX_OPERATOR_DATA bytes, ending in
 * two terminators or being one).  Any other key or value is refused with
 * SCM_ERR_ACCESS_DENIED, a wrong type or malformed data with
 * SCM_ERR_INVALID_PARAM; otherwise the registry store's result.  Also
 * SCM_ERR_ACCESS_DENIED when no server serves the socket or its mode keeps
 * the caller out. */
int scm_request_set_value(const char *key, const char *name, uint32_t type, const void *data,
                          uint32_t size);

/* ---- service side ---- */

/* The signal that carries user-defined controls (queued with the control
 * as its value).  A program that runs its service without the dispatcher
 * (a console run under systemd) blocks it before it starts threads, waits
 * for it and hands what it gets to scm_user_control_of. */
int scm_control_signal();
/* The user-defined control that a received signal (its number, si_code and
 * value) carries, or 0 when it carries none. */
uint32_t scm_user_control_of(int signo, int code, int value);

typedef void (*scm_service_main)(int argc, char **argv);
typedef void (*scm_control_handler)(uint32_t control);

struct scm_table_entry {
    const char *name;
    scm_service_main main;
};

/* Runs the service of the first entry of table (one service per process):
 * calls its main on a new thread with argv {service name} and, on the
 * calling thread, its control handler with SCM_CONTROL_STOP for every
 * SIGTERM or SIGINT and with the user-defined control of every
 * scm_control_signal() that carries one (never from a signal handler; the
 * signals stay blocked for the calling thread and every thread started
 * after this call, so call it before the program starts threads).  A signal
 * that comes before the handler is registered waits for it (at most 16
 * user-defined controls wait; more are dropped).  Returns SCM_OK once the
 * service has reported SCM_STATE_STOPPED (or its main returned without
 * registering a handler), SCM_ERR_NOT_UNDER_MANAGER at once when the
 * manager did not start the program. */
int scm_start_dispatcher(const scm_table_entry *table);
/* Registers the service's control handler; the status handle, or 0 when
 * no dispatcher runs. */
uint32_t scm_register_handler(const char *name, scm_control_handler handler);
/* Publishes the service's status; SCM_ERR_INVALID_HANDLE for a handle not
 * from scm_register_handler, SCM_ERR_INVALID_PARAM for an unknown state.
 * Reporting SCM_STATE_STOPPED lets scm_start_dispatcher return. */
int scm_set_status(uint32_t handle, const scm_service_status *status);

#endif
