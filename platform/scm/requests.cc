/*
 * requests.cc - the request socket: how a member of the operator group,
 * who may not touch the run-time directory's locks, has a service started,
 * stopped or queried by the manager's server, which runs as root.
 *
 * The socket is "requests" in the run-time directory, mode 0660 with the
 * operator group.  The server lets a request through only when its peer
 * (SO_PEERCRED, SO_PEERGROUPS) is root or a member of that group, and
 * answers every other with SCM_ERR_ACCESS_DENIED.  Each connection carries
 * one fixed request and gets one fixed answer; anything else is refused
 * with SCM_ERR_INVALID_PARAM.  A write of an operator's value
 * (SCM_REQUEST_SET_VALUE) carries a second fixed part, the key, type and
 * data, and is checked against the short list of values an operator may
 * change (kOperatorValues).  A member who is not root may start, stop,
 * query and send user-defined controls (op SCM_REQUEST_USER_CONTROL | the
 * control) only to the services the tray needs (kOperatorServices); root
 * to any.
 *
 * Each connection is served on a thread of its own, and its request must be
 * in whole within SCM_REQUEST_TIMEOUT_MS of its accept, so a slow client
 * holds nobody else's request, nor its own thread for longer than that
 * (and a start's run).  At most SCM_MAX_CONNECTIONS connections of the
 * members are served at once, SCM_MAX_USER_CONNECTIONS of them of one
 * user: a connection beyond either is closed at once.  Root's connections
 * have SCM_MAX_ROOT_CONNECTIONS of their own beside those, so however many
 * members hold all theirs, root is served.
 */
#include "platform/registry/registry.h"
#include "platform/scm/scm_internal.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <poll.h>
#include <strings.h>
#include <system_error>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#define SCM_WIRE_MAGIC 0x4b53524fu  /* "ORSK" in memory order */
#define SCM_REQUEST_TIMEOUT_MS 2000 /* for the whole request, from the accept */
#define SCM_MAX_CONNECTIONS 32
#define SCM_MAX_USER_CONNECTIONS 4
#define SCM_MAX_ROOT_CONNECTIONS 8
#define SCM_ANSWER_TIMEOUT_MS 60000 /* a start waits for the program to run */
#define SCM_MAX_PEER_GROUPS 256

struct scm_wire_request {
    uint32_t magic;
    uint32_t op; /* SCM_REQUEST_ */
    char name[SCM_MAX_NAME + 4];
};
static_assert(sizeof(scm_wire_request) == 212, "request layout");

/* after a request of SCM_REQUEST_SET_VALUE, whose name is the value's */
struct scm_wire_value {
    char key[256];
    uint32_t type;
    uint32_t size;
    uint8_t data[SCM_MAX_OPERATOR_DATA];
};
static_assert(sizeof(scm_wire_value) == 1288, "value layout");

struct scm_wire_answer {
    uint32_t magic;
    uint32_t result;
    scm_service_status status;
    char reason[SCM_MAX_REASON]; /* the system's words for a failure (scm_reason) */
};
static_assert(sizeof(scm_wire_answer) == 292, "answer layout");

struct scm_request_server {
    int fd;
    int wake[2]; /* the stop's pipe */
    gid_t group;
    char path[SCM_PATH_SIZE];
    std::thread thread;
    /* connections in service, in all and by the peer's user */
    std::mutex lock;
    std::condition_variable idle;
    int serving = 0;      /* the members' */
    int root_serving = 0; /* root's, beside them */
    std::map<uid_t, int> by_user;
};

namespace
{

bool request_path(char *out)
{
    return scm_state_path("requests", out);
}

bool fill_address(sockaddr_un *addr, const char *path)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path, n);
    return true;
}

typedef std::chrono::steady_clock::time_point deadline_t;

deadline_t deadline_in(int ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

/* Reads or writes all of n bytes before the deadline; false otherwise. */
bool transfer(int fd, void *data, size_t n, deadline_t deadline, bool out)
{
    uint8_t *p = static_cast<uint8_t *>(data);
    size_t done = 0;
    while (done < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd = {fd, (short)(out ? POLLOUT : POLLIN), 0};
        int r = poll(&pfd, 1, (int)left.count() + 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t k =
            out ? send(fd, p + done, n - done, MSG_NOSIGNAL) : recv(fd, p + done, n - done, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        done += (size_t)k;
    }
    return true;
}

/* The peer's user; false when the system cannot tell. */
bool peer_user(int fd, ucred *cred)
{
    socklen_t len = sizeof *cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof *cred;
}

bool peer_allowed(int fd, gid_t group)
{
    ucred cred;
    if (!peer_user(fd, &cred))
        return false;
    if (cred.uid == 0 || cred.gid == group)
        return true;
    gid_t groups[SCM_MAX_PEER_GROUPS];
    socklen_t len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) != 0)
        return false; /* more groups than we look at: refused */
    for (socklen_t i = 0; i < len / sizeof(gid_t); i++)
        if (groups[i] == group)
            return true;
    return false;
}

/* The services a member of the operator group controls: the gateway
 * service, which the tray starts and stops.  Never RemoteAccess (the
 * host's forwarding) or another service of the machine. */
const char *const kOperatorServices[] = {"Tellurixsvc"};

bool operator_service(const char *name)
{
    for (const char *allowed : kOperatorServices)
        if (strcasecmp(name, allowed) == 0)
            return true;
    return false;
}

/* Carries out one request as the server (root) may; the system's reason
 * for a failure into reason (SCM_MAX_REASON bytes). */
uint32_t carry_out(uint32_t op, const char *name, scm_service_status *status, char *reason)
{
    uint32_t control = scm_control_of_request(op);
    uint32_t access = op == SCM_REQUEST_START  ? SCM_SERVICE_START
                      : op == SCM_REQUEST_STOP ? SCM_SERVICE_STOP
                      : control != 0           ? SCM_SERVICE_USER_CONTROL
                                               : SCM_SERVICE_QUERY_STATUS;
    scm_handle *manager = nullptr, *service = nullptr;
    int rc = scm_open_manager(SCM_MANAGER_ALL, &manager);
    if (rc != SCM_OK)
        return (uint32_t)rc;
    rc = scm_open_service(manager, name, access, &service);
    if (rc == SCM_OK) {
        if (op == SCM_REQUEST_START)
            rc = scm_start_service(service);
        else if (op == SCM_REQUEST_STOP)
            rc = scm_control_service(service, SCM_CONTROL_STOP, status);
        else if (control != 0)
            rc = scm_control_service(service, control, status);
        else
            rc = scm_query_status(service, status);
        if (rc != SCM_OK)
            snprintf(reason, SCM_MAX_REASON, "%s", scm_reason());
        scm_close_handle(service);
    }
    scm_close_handle(manager);
    return (uint32_t)rc;
}

/* The only values an operator may change: what the tray writes of its own
 * state.  Never a service's key (its Program runs as root), the log
 * channels (the service writes files where they say), the installation
 * directory, the server, the certificates or their passwords. */
const char kOperatorKey[] = "SOFTWARE\\Tellurix\\1.4";
const struct {
    const char *name;
    uint32_t type;
} kOperatorValues[] = {
    {"KivState", KR_DWORD},
    {"WarnOnStop", KR_DWORD},
    {"Adapters", KR_MULTI_SZ},
};

/* Checks and carries out an operator's write (the peer was let through). */
uint32_t set_operator_value(const char *name, const scm_wire_value &v)
{
    if (memchr(v.key, 0, sizeof v.key) == nullptr || strcasecmp(v.key, kOperatorKey) != 0)
        return SCM_ERR_ACCESS_DENIED;
    const char *canonical = nullptr;
    uint32_t type = 0;
    for (const auto &allowed : kOperatorValues)
        if (strcasecmp(name, allowed.name) == 0) {
            canonical = allowed.name;
            type = allowed.type;
        }
    if (canonical == nullptr)
        return SCM_ERR_ACCESS_DENIED;
    if (v.type != type || v.size > sizeof v.data)
        return SCM_ERR_INVALID_PARAM;
    if (type == KR_DWORD && v.size != 4)
        return SCM_ERR_INVALID_PARAM;
    /* a list: its items, each terminated, and the terminator of the list */
    if (type == KR_MULTI_SZ &&
        (v.size == 0 || v.data[v.size - 1] != 0 || (v.size > 1 && v.data[v.size - 2] != 0)))
        return SCM_ERR_INVALID_PARAM;
    kr_key *key = nullptr;
    int rc = kr_create_key(KR_ROOT_MACHINE, kOperatorKey, &key);
    if (rc != KR_OK)
        return (uint32_t)rc;
    rc = kr_set_value(key, canonical, type, v.data, v.size);
    kr_close_key(key);
    return (uint32_t)rc;
}

void serve_one(scm_request_server *s, int fd, uid_t peer, deadline_t deadline)
{
    scm_wire_answer answer;
    memset(&answer, 0, sizeof answer);
    answer.magic = SCM_WIRE_MAGIC;
    /* the request is read before any answer, also a refused one: closing
     * with it unread would reset the connection and lose the answer */
    scm_wire_request request;
    bool whole = transfer(fd, &request, sizeof request, deadline, false);
    bool is_set = whole && request.magic == SCM_WIRE_MAGIC && request.op == SCM_REQUEST_SET_VALUE;
    scm_wire_value *value = is_set ? new (std::nothrow) scm_wire_value : nullptr;
    if (value != nullptr)
        whole = transfer(fd, value, sizeof *value, deadline, false);
    if (!peer_allowed(fd, s->group)) {
        answer.result = SCM_ERR_ACCESS_DENIED;
    } else if (!whole || request.magic != SCM_WIRE_MAGIC ||
               ((request.op < SCM_REQUEST_START || request.op > SCM_REQUEST_SET_VALUE) &&
                scm_control_of_request(request.op) == 0) ||
               memchr(request.name, 0, sizeof request.name) == nullptr) {
        answer.result = SCM_ERR_INVALID_PARAM;
    } else if (is_set) {
        answer.result = value != nullptr ? set_operator_value(request.name, *value)
                                         : (uint32_t)scm_io_error(ENOMEM);
    } else if (peer != 0 && !operator_service(request.name)) {
        answer.result = SCM_ERR_ACCESS_DENIED;
    } else {
        answer.result = carry_out(request.op, request.name, &answer.status, answer.reason);
    }
    delete value;
    transfer(fd, &answer, sizeof answer, deadline_in(SCM_REQUEST_TIMEOUT_MS), true);
}

/* A slot for a connection of uid: root's own, else within the members'
 * cap and the user's share; false when none is free. */
bool take_slot(scm_request_server *s, uid_t uid)
{
    std::lock_guard<std::mutex> hold(s->lock);
    if (uid == 0) {
        if (s->root_serving >= SCM_MAX_ROOT_CONNECTIONS)
            return false;
        s->root_serving++;
        return true;
    }
    int &mine = s->by_user[uid];
    if (s->serving >= SCM_MAX_CONNECTIONS || mine >= SCM_MAX_USER_CONNECTIONS) {
        if (mine == 0)
            s->by_user.erase(uid);
        return false;
    }
    s->serving++;
    mine++;
    return true;
}

void give_slot(scm_request_server *s, uid_t uid)
{
    std::lock_guard<std::mutex> hold(s->lock);
    if (uid == 0) {
        s->root_serving--;
    } else {
        if (--s->by_user[uid] == 0)
            s->by_user.erase(uid);
        s->serving--;
    }
    if (s->serving == 0 && s->root_serving == 0)
        s->idle.notify_all();
}

/* Serves the connection on a thread of its own, when the caps allow. */
void dispatch(scm_request_server *s, int fd)
{
    deadline_t deadline = deadline_in(SCM_REQUEST_TIMEOUT_MS);
    ucred cred;
    if (!peer_user(fd, &cred)) {
        close(fd);
        return;
    }
    uid_t uid = cred.uid;
    if (!take_slot(s, uid)) {
        close(fd);
        return;
    }
    auto run = [s, fd, uid, deadline] {
        serve_one(s, fd, uid, deadline);
        close(fd);
        give_slot(s, uid);
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error &) {
        give_slot(s, uid);
        close(fd);
    }
}

void serve(scm_request_server *s)
{
    for (;;) {
        pollfd pfd[2] = {{s->fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (pfd[1].revents != 0)
            return;
        int fd = accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        dispatch(s, fd);
    }
}

} // namespace

int scm_request_server_start(uint32_t group, scm_request_server **server)
{
    *server = nullptr;
    int rc = scm_make_state_dir();
    if (rc != SCM_OK)
        return rc;
    scm_request_server *s = new (std::nothrow) scm_request_server;
    if (s == nullptr)
        return scm_io_error(ENOMEM);
    s->group = (gid_t)group;
    sockaddr_un addr;
    if (!request_path(s->path) || !fill_address(&addr, s->path)) {
        delete s;
        return SCM_ERR_INVALID_PARAM;
    }
    s->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->fd < 0 || pipe2(s->wake, O_CLOEXEC) != 0) {
        int err = errno;
        if (s->fd >= 0)
            close(s->fd);
        delete s;
        return scm_io_error(err);
    }
    unlink(s->path); /* one server per run-time directory */
    /* made 0600 first, so nobody connects before its group and mode are
     * right */
    mode_t old = umask(0177);
    int bound = bind(s->fd, (sockaddr *)&addr, sizeof addr);
    umask(old);
    if (bound != 0 || chown(s->path, (uid_t)-1, (gid_t)group) != 0 || chmod(s->path, 0660) != 0 ||
        listen(s->fd, 16) != 0) {
        int err = errno;
        unlink(s->path);
        close(s->fd);
        close(s->wake[0]);
        close(s->wake[1]);
        delete s;
        return scm_io_error(err);
    }
    s->thread = std::thread(serve, s);
    *server = s;
    return SCM_OK;
}

void scm_request_server_stop(scm_request_server *s)
{
    if (s == nullptr)
        return;
    ssize_t w = write(s->wake[1], "x", 1);
    (void)w;
    s->thread.join();
    {
        /* a connection in service ends by its deadline, or once its start
         * has run */
        std::unique_lock<std::mutex> hold(s->lock);
        s->idle.wait(hold, [s] { return s->serving == 0 && s->root_serving == 0; });
    }
    unlink(s->path);
    close(s->fd);
    close(s->wake[0]);
    close(s->wake[1]);
    delete s;
}

int scm_request_server_members_served(scm_request_server *s)
{
    std::lock_guard<std::mutex> hold(s->lock);
    return s->serving;
}

int scm_request_socket_present()
{
    char path[SCM_PATH_SIZE];
    struct stat st;
    if (!request_path(path))
        return SCM_ERR_INVALID_PARAM;
    if (stat(path, &st) == 0)
        return S_ISSOCK(st.st_mode) ? SCM_OK : SCM_ERR_NO_MANAGER;
    return errno == ENOENT || errno == ENOTDIR ? SCM_ERR_NO_MANAGER : SCM_ERR_ACCESS_DENIED;
}

namespace
{

/* Sends the request (and value, when not null) and takes the answer; the
 * server's result (*answered then set), or the client's own failure. */
int exchange(const scm_wire_request &request, const scm_wire_value *value, scm_wire_answer *answer,
             bool *answered)
{
    *answered = false;
    char path[SCM_PATH_SIZE];
    sockaddr_un addr;
    if (!request_path(path) || !fill_address(&addr, path))
        return SCM_ERR_INVALID_PARAM;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return scm_io_error(errno);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        int err = errno;
        close(fd);
        /* the socket's mode keeps us out, or no server listens (gone, or
         * killed and its socket left behind) */
        if (err == EACCES || err == EPERM)
            return SCM_ERR_ACCESS_DENIED;
        return err == ENOENT || err == ECONNREFUSED ? SCM_ERR_NO_MANAGER : scm_io_error(err);
    }
    deadline_t sent = deadline_in(SCM_REQUEST_TIMEOUT_MS);
    bool ok = transfer(fd, const_cast<scm_wire_request *>(&request), sizeof request, sent, true) &&
              (value == nullptr ||
               transfer(fd, const_cast<scm_wire_value *>(value), sizeof *value, sent, true)) &&
              transfer(fd, answer, sizeof *answer, deadline_in(SCM_ANSWER_TIMEOUT_MS), false) &&
              answer->magic == SCM_WIRE_MAGIC;
    close(fd);
    if (!ok)
        return scm_io_error(EPROTO);
    *answered = true;
    return (int)answer->result;
}

bool fill_request(uint32_t op, const char *name, scm_wire_request *request)
{
    memset(request, 0, sizeof *request);
    request->magic = SCM_WIRE_MAGIC;
    request->op = op;
    if (name == nullptr || strlen(name) > SCM_MAX_NAME)
        return false;
    memcpy(request->name, name, strlen(name));
    return true;
}

} // namespace

int scm_remote_request(uint32_t op, const char *name, scm_service_status *status)
{
    scm_wire_request request;
    if (!fill_request(op, name, &request))
        return SCM_ERR_INVALID_NAME;
    scm_wire_answer answer;
    bool answered = false;
    int rc = exchange(request, nullptr, &answer, &answered);
    if (answered && status != nullptr)
        *status = answer.status;
    if (answered) {
        answer.reason[sizeof answer.reason - 1] = 0;
        scm_set_reason(answer.reason);
    }
    return rc;
}

int scm_request_set_value(const char *key, const char *name, uint32_t type, const void *data,
                          uint32_t size)
{
    scm_wire_request request;
    if (!fill_request(SCM_REQUEST_SET_VALUE, name, &request))
        return SCM_ERR_INVALID_NAME;
    scm_wire_value *value = new (std::nothrow) scm_wire_value;
    if (value == nullptr)
        return scm_io_error(ENOMEM);
    memset(value, 0, sizeof *value);
    int rc = SCM_OK;
    if (key == nullptr || strlen(key) >= sizeof value->key || size > sizeof value->data ||
        (size > 0 && data == nullptr))
        rc = SCM_ERR_INVALID_PARAM;
    if (rc == SCM_OK) {
        memcpy(value->key, key, strlen(key));
        value->type = type;
        value->size = size;
        if (size > 0)
            memcpy(value->data, data, size);
        scm_wire_answer answer;
        bool answered = false;
        rc = exchange(request, value, &answer, &answered);
    }
    delete value;
    return rc;
}
