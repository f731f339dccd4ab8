/*
 * svcctl.cc - the tray's service commands without its window, for the
 * installation test: "svcctl start|stop NAME" runs RunServiceControl as the
 * tray's Start and Stop do (no start-type fix) and prints the failure text,
 * exit 0 when it succeeded; "svcctl status NAME" prints the service's state
 * and exit codes as the service manager reports them ("RUNNING 0 0").
 */
#include "common/service.h"
#include "platform/scm/scm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const char *state_name(uint32_t state)
{
    switch (state) {
    case SCM_STATE_STOPPED:
        return "STOPPED";
    case SCM_STATE_START_PENDING:
        return "START_PENDING";
    case SCM_STATE_STOP_PENDING:
        return "STOP_PENDING";
    case SCM_STATE_RUNNING:
        return "RUNNING";
    default:
        return "UNKNOWN";
    }
}

int status(const char *name)
{
    scm_handle *manager = nullptr, *service = nullptr;
    int rc = scm_open_manager(SCM_MANAGER_ALL, &manager);
    if (rc == SCM_OK)
        rc = scm_open_service(manager, name, SCM_SERVICE_QUERY_STATUS, &service);
    scm_service_status st;
    if (rc == SCM_OK)
        rc = scm_query_status(service, &st);
    if (service != nullptr)
        scm_close_handle(service);
    if (manager != nullptr)
        scm_close_handle(manager);
    if (rc != SCM_OK) {
        printf("%s\n", scm_strerror(rc));
        return 1;
    }
    printf("%s %u %u\n", state_name(st.currentState), st.win32ExitCode, st.serviceExitCode);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "start") != 0 && strcmp(argv[1], "stop") != 0 &&
                      strcmp(argv[1], "status") != 0)) {
        fprintf(stderr, "usage: svcctl start|stop|status NAME\n");
        return 2;
    }
    if (strcmp(argv[1], "status") == 0)
        return status(argv[2]);
    SetServiceControlWait([](uint32_t) {});
    char message[SERVICE_MESSAGE_SIZE] = "";
    ServiceControlRequest request = {strcmp(argv[1], "start") == 0 ? 1 : 0, 0, argv[2], message, 0};
    uint32_t result = RunServiceControl(&request);
    if (message[0] != 0)
        printf("%s\n", message);
    return result != 0 ? 0 : 1;
}
