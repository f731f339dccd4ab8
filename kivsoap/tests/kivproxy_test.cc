/*
 * The proxy host program's command line: its usage, the ports it takes,
 * and the file it names when one of its files cannot be read.
 */
#include "kivsoap/tests/pki.h"
#include "kivsoap/tests/tls_peer.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
         {"usage: kivproxy [--host HOST] [--allow-without-uid] PROXY_PORT PROXIED_PORT SERVER_KEY\n"
          "                CLIENT_KEY CA ENDPOINT",
          "--host HOST   host of the protocol namespace", "--allow-without-uid\n", "PROXY_PORT    TCP port",
          "PROXIED_PORT  TCP port", "SERVER_KEY    PEM file", "CLIENT_KEY    PEM file",
          "CA            PEM file", "ENDPOINT      URL", "alive [FLAGS]", "count ",
          "End of input ends the program."})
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

} // namespace
