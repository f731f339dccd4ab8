/*
 * The proxy host program's command line: its usage, the ports it takes,
 * and the file it names when one of its files cannot be read; and what it
 * prints of a peer's text.
 */
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/pki.h"
#include "kivsoap/tests/tls_peer.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

struct ProgramRun {
    int rc; /* exit code, -1 when it did not exit */
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    unlink(path.c_str());
    return text;
}

/* kivproxy with args (words without blanks), standard input empty. */
ProgramRun kivproxy(const std::string &args)
{
    char dir[] = "/tmp/kivproxy-test-XXXXXX";
    if (!mkdtemp(dir))
        return {-1, "", "(no directory)"};
    std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    std::string cmd =
        std::string(KIVPROXY_PROGRAM) + " " + args + " </dev/null >" + out + " 2>" + err;
    int status = system(cmd.c_str());
    ProgramRun r;
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    rmdir(dir);
    return r;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* The usage names every argument and command and says what each is. */
void expect_full_usage(const std::string &text)
{
    for (const char *part :
         {"usage: kivproxy [--host HOST] [--allow-without-uid] [--config-server-subject SUBJECT]\n"
          "                PROXY_PORT PROXIED_PORT SERVER_KEY CLIENT_KEY CA ENDPOINT",
          "--config-server-subject SUBJECT\n", "--host HOST   host of the protocol namespace",
          "--allow-without-uid\n", "PROXY_PORT    TCP port", "PROXIED_PORT  TCP port",
          "SERVER_KEY    PEM file", "CLIENT_KEY    PEM file", "CA            PEM file",
          "ENDPOINT      URL", "alive [FLAGS]", "count ", "End of input ends the program."})
        EXPECT_TRUE(has(text, part)) << part << "\n" << text;
}

TEST(KivProxy, HelpPrintsTheWholeUsage)
{
    for (const char *arg : {"--help", "-h"}) {
        ProgramRun r = kivproxy(arg);
        EXPECT_EQ(r.rc, 0) << arg;
        expect_full_usage(r.out);
        EXPECT_EQ(r.err, "");
    }
}

struct BadLine {
    std::string args;
    const char *problem; /* first line of standard error */
};

TEST(KivProxy, WrongCommandLineSaysWhatIsWrongAndTheUsage)
{
    const std::string files = " k.pem k.pem ca.pem http://cfg.test/";
    const BadLine cases[] = {
        {"", "kivproxy: too few arguments"},
        {"1 2 k.pem k.pem ca.pem", "kivproxy: too few arguments"},
        {"1 2" + files + " extra", "kivproxy: too many arguments"},
        {"abc 2" + files, "kivproxy: PROXY_PORT is not a port (1 to 65535): abc"},
        {"1 12x" + files, "kivproxy: PROXIED_PORT is not a port (1 to 65535): 12x"},
        {"0 2" + files, "kivproxy: PROXY_PORT is not a port (1 to 65535): 0"},
        {"1 65536" + files, "kivproxy: PROXIED_PORT is not a port (1 to 65535): 65536"},
        {"-1 2" + files, "kivproxy: PROXY_PORT is not a port (1 to 65535): -1"},
        {"4000 4000" + files, "kivproxy: PROXIED_PORT must differ from PROXY_PORT: 4000"},
        {"--host bad/host 1 2" + files, "kivproxy: not a protocol host: bad/host"},
    };
    for (const BadLine &b : cases) {
        ProgramRun r = kivproxy(b.args);
        EXPECT_EQ(r.rc, 2) << b.args;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), b.problem) << b.args;
        EXPECT_EQ(r.out, "") << b.args;
    }
    expect_full_usage(kivproxy("abc 2" + files).err);
}

TEST(KivProxy, FileThatCannotBeReadIsNamed)
{
    const TestPki &pki = test_pki();
    std::string ports = std::to_string(free_port()) + " " + std::to_string(free_port());
    ProgramRun r = kivproxy(ports + " " + pki.cfg_server + " " + pki.cfg_client +
                            " /nonexistent-kivproxy-ca.pem http://127.0.0.1:1/");
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "Can't read CA PEM file /nonexistent-kivproxy-ca.pem")) << r.err;

    r = kivproxy(ports + " /nonexistent-kivproxy-key.pem " + pki.cfg_client + " " + pki.ca1 +
                 " http://127.0.0.1:1/");
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "/nonexistent-kivproxy-key.pem")) << r.err;
}

/* kivproxy running with pipes on its standard input and output. */
class RunningProxy
{
  public:
    explicit RunningProxy(const std::vector<std::string> &args)
    {
        /* a connection kivproxy closes must not end the test with the
         * next write to it */
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) || pipe(out))
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char *> argv;
        std::string program = KIVPROXY_PROGRAM;
        argv.push_back(&program[0]);
        std::vector<std::string> copy = args;
        for (std::string &a : copy)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ))
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~RunningProxy()
    {
        if (in_ >= 0)
            close(in_); /* end of input ends it */
        if (pid_ > 0) {
            int status;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    /* Output up to the first line that holds part (within 30 s); what came. */
    std::string read_until(const std::string &part)
    {
        struct timeval tv = {30, 0};
        for (;;) {
            size_t at = seen_.find(part);
            if (at != std::string::npos && seen_.find('\n', at) != std::string::npos)
                return seen_;
            fd_set r;
            FD_ZERO(&r);
            FD_SET(out_, &r);
            if (select(out_ + 1, &r, nullptr, nullptr, &tv) <= 0)
                return seen_;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof(buf));
            if (n <= 0)
                return seen_;
            seen_.append(buf, (size_t)n);
        }
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string seen_;
};

/* A gateway whose GUID carries a carriage return, terminal escapes, a bell
 * and C1 controls: kivproxy's line about it shows them escaped, and holds
 * none of them raw. */
TEST(KivProxy, PeersTextIsPrintedWithItsControlCharactersEscaped)
{
    const TestPki &pki = test_pki();
    int proxy_port = free_port(), proxied_port = free_port();
    RunningProxy proxy({std::to_string(proxy_port), std::to_string(proxied_port), pki.cfg_server,
                        pki.cfg_client, pki.ca1, "http://127.0.0.1:1/"});
    std::string out = proxy.read_until("ready ");
    ASSERT_TRUE(has(out, "ready " + std::to_string(proxy_port))) << out;

    /* a gateway of the test's own: its answer writes the controls as
     * character references */
    PeerConn gateway;
    ASSERT_TRUE(gateway.connect_to(proxied_port, pki.gw_client.c_str(), pki.ca1.c_str()));
    std::string ask = gateway.read_through("</SOAP-ENV:Envelope>\r\n");
    ASSERT_TRUE(has(ask, "KivGetInfo")) << ask;
    int version = has(ask, "http://www.w3.org/2003/05/soap-envelope") ? 2 : 1;
    kiv_soap_set_protocol_host(KIVSOAP_PLACEHOLDER_HOST); /* kivproxy's default */
    std::string answer = soap_ok(
        version, "<qmx:KivGetInfoResponse><qmx:info>GW-X&#13;&#x1b;[2K fake line&#7;&#127;&#x9b;"
                 "2J&#9;tab</qmx:info><qmx:KivGetInfoResult>0</qmx:KivGetInfoResult>"
                 "</qmx:KivGetInfoResponse>");
    /* it stays connected, as a gateway does */
    answer.insert(answer.find("\r\n") + 2, "Connection: keep-alive\r\n");
    ASSERT_TRUE(gateway.send_all(answer));
    /* refused: the certificate names another GUID; the proxy host closes */
    EXPECT_TRUE(gateway.closed_by_peer());

    out = proxy.read_until("refused");
    const std::string want = "message: IP: 127.0.0.1\\nGateway GW-X\\r\\x1b[2K fake "
                             "line\\x07\\x7f\\u009b2J\\x09tab refused: ";
    EXPECT_TRUE(has(out, want)) << out;
    for (char c : out)
        EXPECT_TRUE(c == '\n' || ((unsigned char)c >= 0x20 && (unsigned char)c < 0x7f))
            << "raw control " << (int)(unsigned char)c;
}

/* The subject of the certificate in pem as "/CN=.../O=...". */
std::string subject_of(const std::string &pem)
{
    std::string out;
    if (FILE *f = fopen(pem.c_str(), "r")) {
        if (X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            char line[1024];
            if (X509_NAME_oneline(X509_get_subject_name(x), line, sizeof(line)))
                out = line;
            X509_free(x);
        }
        fclose(f);
    }
    return out;
}

/* A call to the proxy port presenting cert: whether an HTTP answer came. */
bool answered_on_proxy_port(int port, const std::string &cert)
{
    PeerConn c;
    if (!c.connect_to(port, cert.c_str(), test_pki().ca1.c_str()))
        return false; /* refused in the handshake */
    c.send_all(soap_post(2, "<qmx:NoSuchOperation/>"));
    return c.read_message().compare(0, 9, "HTTP/1.1 ") == 0;
}

/* Any certificate of the CA that names no gateway is served on the proxy
 * port, unless --config-server-subject names the one to serve. */
TEST(KivProxy, ConfigServerSubjectLeavesOnlyTheConfigurationServerServed)
{
    const TestPki &pki = test_pki();
    const std::string subject = subject_of(pki.cfg_client);
    ASSERT_FALSE(subject.empty());
    struct {
        bool with_subject;
        std::string cert;
        bool served;
    } cases[] = {
        {false, pki.cfg_client, true},    {false, pki.client_no_uid, true},
        {false, pki.gw_client, false},    {true, pki.cfg_client, true},
        {true, pki.client_no_uid, false}, {true, pki.gw_client, false},
    };
    for (auto &c : cases) {
        int proxy_port = free_port(), proxied_port = free_port();
        std::vector<std::string> args;
        if (c.with_subject)
            args = {"--config-server-subject", subject};
        for (const std::string &a :
             {std::to_string(proxy_port), std::to_string(proxied_port), pki.cfg_server,
              pki.cfg_client, pki.ca1, std::string("http://127.0.0.1:1/")})
            args.push_back(a);
        RunningProxy proxy(args);
        ASSERT_TRUE(has(proxy.read_until("ready "), "ready ")) << c.cert;
        EXPECT_EQ(answered_on_proxy_port(proxy_port, c.cert), c.served)
            << c.cert << (c.with_subject ? " with the subject" : "");
    }
}

} // namespace
