/*
 * libkivsoap.so as its hosts see it: it loads on its own, exports its kiv_*
 * interface and nothing of the SOAP runtime, and a host process linked
 * against it serves a configuration server (this test process) over TLS.
 */
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

extern char **environ;

namespace
{

TEST(SharedLibrary, LoadsAndExportsOnlyItsInterface)
{
    void *lib = dlopen(KIVSOAP_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char *name :
         {"kiv_soap_init", "kiv_soap_srv_main", "kiv_soap_alloc_mem", "kiv_set_config_ver14_func",
          "kiv_hello_ver14", "kiv_proxy_start", "kiv_soap_set_protocol_host", "kiv_set_proxy",
          "kiv_is_web_proxy_valid"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    for (const char *name : {"namespaces", "soap_serve", "soap_malloc", "soap_getfault",
                             "__qmx__KivHello", "kivsoap_prepare_context", "format_fault_text",
                             "serve_loop", "kiv_lib", "kivsoap_set_protocol_host"})
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
}

/* No build path in what is built: file names compiled in (OpenSSL's file
 * macro, which its allocation calls carry) are relative to the source
 * tree, and the library holds no name of the tree.  The sanitizer's own
 * records of globals keep whole names whatever the build says, so the
 * library is looked through only in a build without it. */
TEST(SharedLibrary, CarriesNoBuildPath)
{
    const std::string file = OPENSSL_FILE;
    EXPECT_NE(file[0], '/') << file;
    EXPECT_EQ(file.find(KIV_SOURCE_DIR), std::string::npos) << file;
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's records keep whole file names";
#else
    std::ifstream in(KIVSOAP_SHARED_LIB, std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(KIV_SOURCE_DIR "/"), std::string::npos);
#endif
}

class GatewayProcess : public LibTest
{
  protected:
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_)
            fclose(out_);
        LibTest::TearDown();
    }

    /* Starts the host, with protocol host host (null: none set); its first
     * line of output. */
    std::string spawn(int port, const char *host = KIVSOAP_PLACEHOLDER_HOST)
    {
        const TestPki &pki = test_pki();
        int fds[2];
        if (pipe(fds))
            return "";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string port_text = std::to_string(port);
        char *args[] = {(char *)KIVSOAP_TEST_GATEWAY,
                        (char *)port_text.c_str(),
                        (char *)pki.gw_server.c_str(),
                        (char *)pki.ca1.c_str(),
                        (char *)host,
                        nullptr};
        int rc = posix_spawn(&pid_, KIVSOAP_TEST_GATEWAY, &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc)
            return "";
        out_ = fdopen(fds[0], "r");
        char line[256] = "";
        if (!fgets(line, sizeof(line), out_))
            return "";
        return line;
    }

    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

TEST_F(GatewayProcess, HostOfTheSharedLibraryServesOverTls)
{
    int port = free_port();
    std::string line = spawn(port);
    ASSERT_EQ(line, "ready " + std::to_string(port) + "\n");
    ASSERT_EQ(start(KIV_ROLE_CLIENT), 0) << text_;
    std::string ep = "https://127.0.0.1:" + std::to_string(port) + "/zeb1/KIVService.asmx";
    int result = -1;
    ASSERT_EQ(kiv_hello(ep.c_str(), "g", 40, 2, &result, &message_), 0) << text_;
    EXPECT_EQ(result, 42);
    char *info = nullptr;
    ASSERT_EQ(kiv_get_info(ep.c_str(), 1, &info, &result, &message_), 0) << text_;
    EXPECT_EQ(std::string(info), "gateway pid " + std::to_string(pid_) + " flags 1");
    /* a client of the second CA is refused by the host's library too */
    const TestPki &pki = test_pki();
    PeerConn rogue;
    if (rogue.connect_to(port, pki.rogue_client.c_str(), pki.ca1.c_str())) {
        rogue.send_all(soap_post(2, "<qmx:KivHello/>"));
        EXPECT_EQ(rogue.read_message(), "");
    }
}

TEST_F(GatewayProcess, HostThatNeverSetTheProtocolHostDoesNotStart)
{
    std::string line = spawn(free_port(), nullptr);
    EXPECT_EQ(line, "init 6: The protocol namespace's host is not set: call "
                    "kiv_soap_set_protocol_host first\n");
}

TEST_F(GatewayProcess, ProtocolHostSetByTheHostIsTheOneItSpeaks)
{
    int port = free_port();
    ASSERT_EQ(spawn(port, "cfg.example.org"), "ready " + std::to_string(port) + "\n");
    ASSERT_EQ(start(KIV_ROLE_CLIENT), 0) << text_; /* this side: the placeholder */
    std::string ep = "https://127.0.0.1:" + std::to_string(port) + "/zeb1/KIVService.asmx";
    int result = -1;
    EXPECT_NE(kiv_hello(ep.c_str(), "g", 40, 2, &result, &message_), 0);
    EXPECT_EQ(result, -1);
}

} // namespace
