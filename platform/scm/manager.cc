/*
 * manager.cc - the controller side of the service control manager:
 * handles, the services' configuration in the registry store, the database
 * lock, and the run-time directory with its lock records.
 *
 * No lock of its own: the registry store makes each value write atomic,
 * and the run-time state is guarded by flocks that every process shares
 * (see scm.h).
 */
#include "platform/scm/scm_internal.h"
#include "platform/registry/registry.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Callers pass through here in a fixed order: scm_open_manager yields a manager handle,
// scm_open_service turns it into a service handle, and the configuration and database calls check
// the handle's magic, kind and access bits before they touch the registry store or a lock file.
// Whether a service runs is not stored as a fact: scm_probe_service deduces it from the flock on
// the service's lock file and also returns the last record written there. A handle marked remote
// is refused by the configuration and database lock calls here. Results are SCM_ERR codes, and
// with SCM_ERR_IO the errno behind it waits in a per-thread variable for scm_os_error.
static thread_local int scm_last_os_error;
static thread_local char scm_last_reason[SCM_MAX_REASON];

// The pointer leads to the calling thread's own buffer, so the next scm_set_reason on that thread
// changes the text under it; copy it to keep it.
const char *scm_reason()
{
    return scm_last_reason;
}

void scm_set_reason(const char *text)
{
    /* one line: line ends and other control characters become blanks, a
     * blank run one blank, with none at either end */
    size_t n = 0;
    // The bound keeps one byte for the terminator, so a long text is cut; a null text leaves an
    // empty reason. For example, "  disk\r\n full " becomes "disk full": the leading blanks are
    // dropped while n is 0, the carriage return is stored as a blank, and the line feed and the
    // blank after it are skipped.
    for (const char *p = text != nullptr ? text : ""; *p != 0 && n + 1 < sizeof scm_last_reason;
         p++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would turn into blanks.
        char c = (unsigned char)*p < ' ' ? ' ' : *p;
        if (c == ' ' && (n == 0 || scm_last_reason[n - 1] == ' '))
            continue;
        scm_last_reason[n++] = c;
    }
    while (n > 0 && scm_last_reason[n - 1] == ' ')
        n--;
    scm_last_reason[n] = 0;
}

int scm_io_error(int err)
{
    // Only this path records an errno. Other results leave the older value in place, so
    // scm_os_error tells something only right after SCM_ERR_IO on the same thread.
    scm_last_os_error = err;
    return SCM_ERR_IO;
}

int scm_os_error()
{
    return scm_last_os_error;
}

int scm_errno_result(int err)
{
    if (err == ENOENT)
        return SCM_ERR_FILE_NOT_FOUND;
    if (err == EACCES || err == EPERM || err == EROFS)
        return SCM_ERR_ACCESS_DENIED;
    return scm_io_error(err);
}

/* A registry result as ours: the codes share their numbers, but a missing
 * key is a missing service and an I/O failure carries its errno along. */
static int registry_result(int rc, bool key)
{
    // Pass key as true when rc comes from opening or creating a service's key, false when it comes
    // from one of its values: not found means no such service in the first case and an incomplete
    // configuration in the second.
    switch (rc) {
    case KR_OK:
        return SCM_OK;
    case KR_ERR_NOT_FOUND:
        return key ? SCM_ERR_NO_SUCH_SERVICE : SCM_ERR_BAD_CONFIG;
    case KR_ERR_ACCESS_DENIED:
        return SCM_ERR_ACCESS_DENIED;
    case KR_ERR_BAD_DATA:
    case KR_ERR_MORE_DATA:
        return SCM_ERR_BAD_CONFIG;
    case KR_ERR_INVALID_NAME:
        return SCM_ERR_INVALID_NAME;
    case KR_ERR_IO:
        return scm_io_error(kr_os_error());
    default:
        return SCM_ERR_INVALID_PARAM;
    }
}

// Failures of scm_probe_service arrive negated and need their sign turned before they are passed
// here; an unlisted code gets a general text, not null.
const char *scm_strerror(int result)
{
    switch (result) {
    case SCM_OK:
        return "The operation completed successfully.";
    case SCM_ERR_FILE_NOT_FOUND:
        return "The service's program was not found.";
    case SCM_ERR_ACCESS_DENIED:
        return "Access is denied.";
    case SCM_ERR_INVALID_HANDLE:
        return "The handle is invalid.";
    case SCM_ERR_BAD_CONFIG:
        return "The service's configuration is damaged or incomplete.";
    case SCM_ERR_INVALID_PARAM:
        return "A parameter is not valid.";
    case SCM_ERR_INVALID_NAME:
        return "The service name is not valid.";
    case SCM_ERR_INVALID_CONTROL:
        return "The service does not know this control.";
    case SCM_ERR_DATABASE_LOCKED:
        return "The service database is locked.";
    case SCM_ERR_ALREADY_RUNNING:
        return "The service is already running.";
    case SCM_ERR_DISABLED:
        return "The service cannot be started because it is disabled.";
    case SCM_ERR_NO_SUCH_SERVICE:
        return "The service does not exist.";
    case SCM_ERR_CANNOT_ACCEPT:
        return "The service cannot accept controls at this time.";
    case SCM_ERR_NOT_ACTIVE:
        return "The service has not been started.";
    case SCM_ERR_NOT_UNDER_MANAGER:
        return "The program was not started by the service control manager.";
    case SCM_ERR_SERVICE_SPECIFIC:
        return "The service stopped with an error of its own.";
    case SCM_ERR_PROCESS_ABORTED:
        return "The service's process ended unexpectedly.";
    case SCM_ERR_IO:
        return "The system failed the request.";
    case SCM_ERR_NO_MANAGER:
        return "The service manager is not running: its request server (kivscmd) does not "
               "answer.";
    default:
        return "Unknown error.";
    }
}

const char *scm_state_dir()
{
    // An empty variable counts as unset. The environment is read at each call, so processes must
    // agree on it to meet at the same lock files.
    const char *dir = getenv("KIV_SCM_DIR");
    return dir != nullptr && dir[0] != 0 ? dir : SCM_DEFAULT_DIR;
}

bool scm_state_path(const char *file, char *out)
{
    // snprintf returns the length it needed, so a value of SCM_PATH_SIZE or more means the path
    // was cut; out, which must hold SCM_PATH_SIZE bytes, is then not to be used.
    int n = snprintf(out, SCM_PATH_SIZE, "%s/%s", scm_state_dir(), file);
    return n > 0 && n < SCM_PATH_SIZE;
}

bool scm_lock_path(const char *name, char *out)
{
    char file[SCM_MAX_NAME + 8];
    size_t len = strlen(name);
    if (len > SCM_MAX_NAME)
        return false;
    // Lower case makes "Spooler" and "SPOOLER" share one lock file, so they cannot count as two
    // services.
    for (size_t i = 0; i < len; i++)
        file[i] = (char)tolower((unsigned char)name[i]);
    // Six bytes: the five of ".lock" and the terminator, which the loop above did not copy.
    memcpy(file + len, ".lock", 6);
    return scm_state_path(file, out);
}

int scm_make_state_dir()
{
    char path[SCM_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s", scm_state_dir());
    // A relative directory would mean a different place for each process's working directory, and
    // locks there would exclude nobody.
    if (n <= 0 || n >= (int)sizeof path || path[0] != '/')
        return SCM_ERR_INVALID_PARAM;
    // The path is ended at each slash in turn and restored afterwards: "/a/b/c" makes "/a", "/a/b"
    // and "/a/b/c". Starting at path + 1 skips the root, and the terminator is handled like a
    // slash so that the last part is made too.
    for (char *p = path + 1;; p++) {
        if (*p != '/' && *p != 0)
            continue;
        char c = *p;
        *p = 0;
        // Parents normally exist already, so EEXIST is the usual outcome and not a failure.
        if (mkdir(path, 0755) != 0 && errno != EEXIST)
            return scm_errno_result(errno);
        *p = c;
        if (c == 0)
            break;
    }
    return SCM_OK;
}

// An FNV-1a hash of the raw bytes that lie before the check field. A field placed after check
// would not be covered.
uint32_t scm_record_check(const scm_lock_record *record)
{
    unsigned char bytes[offsetof(scm_lock_record, check)];
    memcpy(bytes, record, sizeof bytes);
    uint32_t h = 2166136261u;
    for (unsigned char b : bytes)
        h = (h ^ b) * 16777619u;
    return h;
}

bool scm_write_record(int fd, scm_lock_record *record)
{
    record->magic = SCM_RECORD_MAGIC;
    // The check is computed last because it covers fields set before it; a change to them
    // afterwards would make scm_read_record reject the record.
    record->check = scm_record_check(record);
    // Writing at offset 0 replaces the previous record, so the file holds the latest report and no
    // history.
    return pwrite(fd, record, sizeof *record, 0) == (ssize_t)sizeof *record;
}

bool scm_read_record(int fd, scm_lock_record *record)
{
    /* a read beside a status report may see half of each; a report is one
     * small write, so a few tries always find it whole */
    for (int attempt = 0; attempt < 100; attempt++) {
        scm_lock_record r;
        ssize_t n = pread(fd, &r, sizeof r, 0);
        // A lock file that has no full record yet, such as an empty one, ends here without
        // retries.
        if (n != (ssize_t)sizeof r)
            return false;
        if (r.magic == SCM_RECORD_MAGIC && r.check == scm_record_check(&r)) {
            *record = r;
            return true;
        }
        // Only a right magic with a wrong check is worth another try; a wrong magic is taken as no
        // record at all. The caller's record is written on success alone.
        if (r.magic != SCM_RECORD_MAGIC)
            return false;
    }
    return false;
}

// Returns 1 while a program holds the lock, 0 when none does or the file is absent, and a negated
// SCM_ERR code on failure. has_record is separate from that: a service that has ended gives 0 and
// may still leave its last report to read.
int scm_probe_service(const char *name, scm_lock_record *record, bool *has_record)
{
    char path[SCM_PATH_SIZE];
    *has_record = false;
    if (!scm_lock_path(name, path))
        return -SCM_ERR_INVALID_NAME;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -scm_errno_result(errno);
    /* a shared lock is refused only while a program holds it exclusively */
    int held;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        held = 0;
        // Given back at once, since even this shared lock would refuse an exclusive one asked for
        // with LOCK_NB.
        flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        held = 1;
    } else {
        // Saved first, because close may overwrite errno.
        int err = errno;
        close(fd);
        return -scm_io_error(err);
    }
    *has_record = scm_read_record(fd, record);
    close(fd);
    return held;
}

// Any number of callers can share the database at once; the lock only keeps scm_lock_database out,
// and is refused while that one is held. On success the caller owns the descriptor and ends the
// share by closing it.
int scm_share_database(int *fd)
{
    char path[SCM_PATH_SIZE];
    if (!scm_state_path("database.lock", path))
        return SCM_ERR_INVALID_PARAM;
    // O_CLOEXEC matters for the lock too: a program started with this descriptor would keep the
    // flock alive after the caller closed its own.
    int d = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (d < 0)
        return scm_errno_result(errno);
    if (flock(d, LOCK_SH | LOCK_NB) != 0) {
        int err = errno;
        close(d);
        return err == EWOULDBLOCK ? SCM_ERR_DATABASE_LOCKED : scm_io_error(err);
    }
    *fd = d;
    return SCM_OK;
}

/* ---- handles ---- */

bool scm_is_builtin(const char *name)
{
    return strcasecmp(name, "RemoteAccess") == 0;
}

static scm_handle *new_handle(int kind, uint32_t access, const char *name)
{
    // The zeroed memory leaves remote and builtin false, so callers set them only where they
    // apply. The handle is freed by scm_close_handle.
    scm_handle *h = (scm_handle *)calloc(1, sizeof *h);
    if (h == nullptr)
        return nullptr;
    h->magic = SCM_HANDLE_MAGIC;
    h->kind = kind;
    h->access = access;
    snprintf(h->name, sizeof h->name, "%s", name);
    return h;
}

int scm_open_manager(uint32_t wanted, scm_handle **manager)
{
    if (manager == nullptr)
        return SCM_ERR_INVALID_PARAM;
    bool remote = false;
    // A handle for connecting alone needs neither the state directory nor the request server; any
    // further right needs one of them.
    if ((wanted & ~(uint32_t)SCM_MANAGER_CONNECT) != 0) {
        int rc = scm_make_state_dir();
        // scm_make_state_dir also succeeds on an existing directory the caller cannot write to, so
        // that is asked separately.
        if (rc == SCM_OK && access(scm_state_dir(), W_OK) != 0)
            rc = scm_errno_result(errno);
        /* an operator goes through the request socket; without one, the
         * server that would take the request does not run */
        if (rc == SCM_ERR_ACCESS_DENIED && geteuid() != 0) {
            // For a user other than root the denial is replaced by the socket's result: success
            // gives a remote handle, anything else is returned as the error. Root's denial stands.
            rc = scm_request_socket_present();
            remote = rc == SCM_OK;
        }
        if (rc != SCM_OK)
            return rc;
    }
    scm_handle *h = new_handle(SCM_KIND_MANAGER, wanted, "");
    if (h == nullptr)
        return scm_io_error(ENOMEM);
    h->remote = remote;
    *manager = h;
    return SCM_OK;
}

static bool valid_handle(const scm_handle *h, int kind)
{
    return h != nullptr && h->magic == SCM_HANDLE_MAGIC && h->kind == kind;
}

// The name becomes both a file name and one part of a registry path, hence no slash, backslash,
// "." or "..". Blanks and bytes from 0x80 up are allowed. The caller must rule out null.
static bool valid_name(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || len > SCM_MAX_NAME || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    }
    return true;
}

static bool service_key(const char *name, char *path, size_t size)
{
    int n = snprintf(path, size, "%s\\%s", SCM_SERVICES_KEY, name);
    return n > 0 && (size_t)n < size;
}

int scm_open_service(scm_handle *manager, const char *name, uint32_t access, scm_handle **service)
{
    if (!valid_handle(manager, SCM_KIND_MANAGER))
        return SCM_ERR_INVALID_HANDLE;
    if (name == nullptr || service == nullptr)
        return SCM_ERR_INVALID_PARAM;
    if (!valid_name(name))
        return SCM_ERR_INVALID_NAME;
    bool builtin = scm_is_builtin(name);
    char path[SCM_MAX_NAME + 64];
    if (!service_key(name, path, sizeof path))
        return SCM_ERR_INVALID_NAME;
    // Success here does not show that the service exists, and the builtin flag stays false even
    // for the built-in name.
    if (manager->remote) { /* the server looks the service up */
        scm_handle *h = new_handle(SCM_KIND_SERVICE, access, name);
        if (h == nullptr)
            return scm_io_error(ENOMEM);
        h->remote = true;
        *service = h;
        return SCM_OK;
    }
    // Asking for write access now makes a missing permission show at the open. The key is closed
    // again straight away; later calls open it anew by name.
    bool change = (access & SCM_SERVICE_CHANGE_CONFIG) != 0;
    kr_key *key = nullptr;
    int rc = kr_open_key(KR_ROOT_MACHINE, path, change ? KR_READ | KR_WRITE : KR_READ, &key);
    if (rc == KR_OK)
        kr_close_key(key);
    else if (!(builtin && rc == KR_ERR_NOT_FOUND))
        return registry_result(rc, true);
    scm_handle *h = new_handle(SCM_KIND_SERVICE, access, name);
    if (h == nullptr)
        return scm_io_error(ENOMEM);
    h->builtin = builtin;
    *service = h;
    return SCM_OK;
}

// A service handle keeps no pointer to its manager handle, so the two can be closed in either
// order.
int scm_close_handle(scm_handle *handle)
{
    if (handle == nullptr || handle->magic != SCM_HANDLE_MAGIC)
        return SCM_ERR_INVALID_HANDLE;
    handle->magic = 0;
    free(handle);
    return SCM_OK;
}

/* ---- configuration ---- */

static int read_start_type(kr_key *key, uint32_t *start)
{
    uint32_t type = 0, value = 0, size = sizeof value;
    int rc = kr_query_value(key, "Start", &type, &value, &size);
    // A service without a Start value is started on demand, not treated as damaged.
    if (rc == KR_ERR_NOT_FOUND) {
        *start = SCM_START_DEMAND;
        return SCM_OK;
    }
    if (rc != KR_OK)
        return registry_result(rc, false);
    if (type != KR_DWORD || size != sizeof value || value > SCM_START_DISABLED)
        return SCM_ERR_BAD_CONFIG;
    *start = value;
    return SCM_OK;
}

static int read_program(kr_key *key, char *program)
{
    uint32_t type = 0, size = SCM_MAX_PROGRAM;
    char buf[SCM_MAX_PROGRAM];
    int rc = kr_query_value(key, "Program", &type, buf, &size);
    // An absent Program gives an empty text and success, so whoever starts the service must check
    // for it.
    if (rc == KR_ERR_NOT_FOUND) {
        program[0] = 0;
        return SCM_OK;
    }
    if (rc != KR_OK)
        return registry_result(rc, false);
    /* the store terminates what it returns; a text of exactly the buffer's
     * size would lose its last byte, so it is too long */
    if (type != KR_SZ || size == 0 || size >= SCM_MAX_PROGRAM || memchr(buf, 0, size - 1))
        return SCM_ERR_BAD_CONFIG;
    // The copy adds no terminator of its own. It relies on scm_read_config passing a zeroed
    // buffer, whose last byte the size limit above leaves untouched. A zero before the text's last
    // byte has been refused, since it would silently shorten the path.
    memcpy(program, buf, size);
    return SCM_OK;
}

int scm_read_config(const scm_handle *service, scm_service_config *config)
{
    char path[SCM_MAX_NAME + 64];
    // No check is needed: scm_open_service already built the same path in a buffer of this size.
    service_key(service->name, path, sizeof path);
    scm_service_config c;
    memset(&c, 0, sizeof c);
    c.serviceType = SCM_SERVICE_OWN_PROCESS;
    c.startType = SCM_START_DEMAND;
    kr_key *key = nullptr;
    int rc = kr_open_key(KR_ROOT_MACHINE, path, KR_READ, &key);
    // The built-in service works without a key, on the defaults set above.
    if (rc == KR_ERR_NOT_FOUND && service->builtin) {
        *config = c;
        return SCM_OK;
    }
    if (rc != KR_OK)
        return registry_result(rc, true);
    rc = read_start_type(key, &c.startType);
    if (rc == SCM_OK)
        rc = read_program(key, c.program);
    // Closed before rc is looked at, so a failed read does not leak the key. config is filled only
    // if both reads succeeded.
    kr_close_key(key);
    if (rc == SCM_OK)
        *config = c;
    return rc;
}

// An empty unit with SCM_OK means the service has none, as for the built-in one. The caller
// provides SCM_MAX_UNIT bytes.
int scm_service_unit(const scm_handle *service, char *unit)
{
    char path[SCM_MAX_NAME + 64];
    unit[0] = 0;
    if (service->builtin || !service_key(service->name, path, sizeof path))
        return SCM_OK;
    return scm_read_unit(path, unit, SCM_MAX_UNIT);
}

int scm_query_config(scm_handle *service, scm_service_config *config)
{
    if (!valid_handle(service, SCM_KIND_SERVICE))
        return SCM_ERR_INVALID_HANDLE;
    if (config == nullptr)
        return SCM_ERR_INVALID_PARAM;
    // The right must have been asked for when the handle was opened; it cannot be added later.
    if ((service->access & SCM_SERVICE_QUERY_CONFIG) == 0 || service->remote)
        return SCM_ERR_ACCESS_DENIED;
    return scm_read_config(service, config);
}

int scm_change_start_type(scm_handle *service, uint32_t startType)
{
    if (!valid_handle(service, SCM_KIND_SERVICE))
        return SCM_ERR_INVALID_HANDLE;
    if ((service->access & SCM_SERVICE_CHANGE_CONFIG) == 0 || service->remote)
        return SCM_ERR_ACCESS_DENIED;
    if (startType < SCM_START_AUTO || startType > SCM_START_DISABLED)
        return SCM_ERR_INVALID_PARAM;
    char path[SCM_MAX_NAME + 64];
    service_key(service->name, path, sizeof path);
    kr_key *key = nullptr;
    /* only the built-in service may get its key here; any other's key must
     * still be there (it may have been deleted since the open) */
    int rc = service->builtin ? kr_create_key(KR_ROOT_MACHINE, path, &key)
                              : kr_open_key(KR_ROOT_MACHINE, path, KR_READ | KR_WRITE, &key);
    if (rc != KR_OK)
        return registry_result(rc, true);
    rc = kr_set_value(key, "Start", KR_DWORD, &startType, sizeof startType);
    kr_close_key(key);
    if (rc != KR_OK)
        return registry_result(rc, false);
    /* a unit's enablement follows its service's start type */
    char unit[SCM_MAX_UNIT];
    // The registry value is already stored at this point. An error from here on reports the unit's
    // side only, so a caller must not conclude that the start type is unchanged.
    rc = scm_service_unit(service, unit);
    if (rc == SCM_OK && unit[0] != 0)
        rc = scm_unit_set_start_type(unit, startType);
    return rc;
}

/* ---- database lock ---- */

struct scm_lock {
    // The open descriptor is the lock: it lasts as long as this stays open.
    int fd;
};

int scm_lock_database(scm_handle *manager, scm_lock **lock)
{
    if (!valid_handle(manager, SCM_KIND_MANAGER))
        return SCM_ERR_INVALID_HANDLE;
    if (lock == nullptr)
        return SCM_ERR_INVALID_PARAM;
    if ((manager->access & SCM_MANAGER_LOCK) == 0 || manager->remote)
        return SCM_ERR_ACCESS_DENIED;
    char path[SCM_PATH_SIZE];
    if (!scm_state_path("database.lock", path))
        return SCM_ERR_INVALID_PARAM;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return scm_errno_result(errno);
    // Refused at once, without waiting, while a scm_share_database descriptor or another database
    // lock is open. That holds within one process too, because each open has a flock of its own.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? SCM_ERR_DATABASE_LOCKED : scm_io_error(err);
    }
    scm_lock *l = (scm_lock *)calloc(1, sizeof *l);
    if (l == nullptr) {
        close(fd);
        return scm_io_error(ENOMEM);
    }
    l->fd = fd;
    *lock = l;
    return SCM_OK;
}

int scm_unlock_database(scm_lock *lock)
{
    if (lock == nullptr)
        return SCM_ERR_INVALID_HANDLE;
    // Closing the descriptor releases the flock; the file itself stays for the next caller.
    close(lock->fd);
    free(lock);
    return SCM_OK;
}

/* ---- one instance of a program ---- */

int scm_hold_instance(const char *name, uint32_t *holder)
{
    // Cleared first, so 0 tells the caller that no holder's pid could be read.
    if (holder != nullptr)
        *holder = 0;
    if (name == nullptr || !valid_name(name))
        return SCM_ERR_INVALID_NAME;
    char file[SCM_MAX_NAME + 16], path[SCM_PATH_SIZE];
    // Unlike scm_lock_path this keeps the case, so names that differ only in case are separate
    // instances.
    snprintf(file, sizeof file, "%s.instance", name);
    int rc = scm_make_state_dir();
    if (rc != SCM_OK)
        return rc;
    if (!scm_state_path(file, path))
        return SCM_ERR_INVALID_NAME;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return scm_errno_result(errno);
    // The lock is taken before the file is changed, so a refused caller never overwrites the
    // holder's pid. A second call for the same name in one process is refused as well, and names
    // that process as holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK && holder != nullptr) {
            // Zero filled and read one byte short, so the text is terminated for strtoul.
            char text[16] = {0};
            if (pread(fd, text, sizeof text - 1, 0) > 0)
                *holder = (uint32_t)strtoul(text, nullptr, 10);
        }
        close(fd);
        return err == EWOULDBLOCK ? SCM_ERR_ALREADY_RUNNING : scm_io_error(err);
    }
    char text[16];
    int n = snprintf(text, sizeof text, "%u\n", (unsigned)getpid());
    // Emptied first, or a shorter pid would leave old digits behind: "77\n" written over "12345\n"
    // would be followed by "45\n".
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)n, 0) != n) {
        int err = errno;
        close(fd);
        return scm_io_error(err);
    }
    return SCM_OK; /* held by the open descriptor until the process ends */
}
