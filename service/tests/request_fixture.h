/*
 * request_fixture.h - the service's request callbacks against a real
 * driver core.
 *
 * Each test gets a directory of its own holding the registry store's root,
 * the control device and the service log; a driver host process
 * (service_driver_host: the driver core on a virtual clock, one internal
 * interface lan0 10.0.0.1/24) serving that control device; GlobalConfigDbs
 * on the service's registry key with Flags 0; GlobalLog with channel 2
 * writing to <dir>/svc.log; moduleGuid set to kGuid and no web filtering
 * proxy.
 *
 * Every control code that the code under test sends passes through a
 * counting wrapper (the test binary is linked with --wrap of DriverIoctl),
 * so that a test can tell that nothing was sent.
 */
#ifndef SERVICE_TESTS_REQUEST_FIXTURE_H
#define SERVICE_TESTS_REQUEST_FIXTURE_H

#include "service/kivsvc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern const char kGuid[];

/* What the stand-in of the library's kiv_is_web_proxy_valid answers. */
/* Sets the library's web filtering proxy (valid) or clears it. */
void SetWebProxy(bool valid);

/* Control codes sent through DriverIoctl since the last reset. */
extern std::map<uint32_t, int> sentCodes;

/* An address as the driver's records hold it (network order in memory). */
uint32_t NetIp(const char *dotted);
/* MAC 02-00-00-00-00-<n>. */
std::string MacText(int n);
std::vector<uint8_t> MacBytes(int n);

class ServiceRequests : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

  public: /* for the checks of table-driven cases too */
    /* Starts the driver host (a fresh driver core) and waits for its
     * "ready"; StopHost ends it (SetUp and TearDown call them). */
    void StartHost();
    void StopHost();
    /* A line to the driver host; true when it answered "ok". */
    bool Host(const std::string &command);

    /* A whole driver table as entries. */
    template <class E> std::vector<E> Table(uint32_t id)
    {
        std::vector<E> entries;
        void *buffer = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(ReadTable(id, &buffer, &length), 0) << "table " << id;
        for (uint32_t at = 0; buffer && at + sizeof(E) <= length; at += sizeof(E)) {
            E e;
            memcpy(&e, (const uint8_t *)buffer + at, sizeof e);
            entries.push_back(e);
        }
        free(buffer);
        return entries;
    }
    static int ReadTable(uint32_t id, void **buffer, uint32_t *length);

    /* Sets the driver's white and black lists by a configuration record
     * (MAC numbers as for MacText); clears sentCodes. */
    void SetLists(const std::vector<int> &white, const std::vector<int> &black);
    std::vector<std::string> WhiteList();
    std::vector<std::string> BlackList();

    /* A session by the new-session request for client n: MAC
     * 02-00-00-00-<n / 256>-<n % 256>, address 10.0.<n / 256>.<n % 256>. */
    int NewSession(int n, const char *userName = "user", int timeOut = 3600, int bwUp = 2000,
                   int bwDown = 1000, int upAlloc = 100, int downAlloc = 200, int flags = 0);

    void SetRegistryInt(const char *section, const char *name, int value);
    void SetRegistryText(const char *section, const char *name, const char *value);
    std::string ServiceLog();

    std::string dir;
    pid_t host = -1;
    int hostIn = -1; /* our end of the host's standard input */
    FILE *hostOut = nullptr;
};

/* The items of a ';'-joined list that ends with ';'. */
std::vector<std::string> Items(const char *list);

#endif
