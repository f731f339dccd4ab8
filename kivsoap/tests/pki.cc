/*
 * Test PKI (see pki.h).  Made with the openssl command line so that the
 * certificates are what an operator would make.
 */
#include "kivsoap/tests/pki.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// Makes the test PKI by running openssl through the shell, with the files in one temporary
// directory. test_pki() creates the directory, then the CAs, then the leaves, because make_leaf
// signs with CA files that must exist by then. The result is kept in made and handed to later
// callers, and its removal is registered for exit. A command that fails aborts the process.
static void run(const std::string &cmd)
{
    // The parentheses make the redirection cover a whole chain such as mkdir && cp && openssl
    // rehash, not just its last command.
    std::string quiet = "(" + cmd + ") >/dev/null 2>&1";
    if (system(quiet.c_str()) != 0) {
        fprintf(stderr, "test PKI: failed: %s\n", cmd.c_str());
        abort();
    }
}

static std::string make_ca(const std::string &dir, const std::string &name)
{
    // The key is left unencrypted (-nodes), so signing the leaves asks for no password.
    run("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj '/CN=Test " + name +
        "' -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".pem");
    return dir + "/" + name + ".pem";
}

/* A leaf for 127.0.0.1 signed by ca, its subject naming uid in a UID
 * attribute unless it is empty; returns the key file (cert + key). */
static std::string make_leaf(const std::string &dir, const std::string &ca, const std::string &name,
                             const char *usage, const std::string &uid = "",
                             const std::string &org = "")
{
    std::string base = dir + "/" + name;
    std::string subject =
        "/CN=127.0.0.1" + (org.empty() ? "" : "/O=" + org) + (uid.empty() ? "" : "/UID=" + uid);
    run("openssl req -newkey rsa:2048 -nodes -subj '" + subject + "' -keyout " + base +
        ".key -out " + base + ".csr");
    FILE *ext = fopen((base + ".ext").c_str(), "w");
    if (!ext)
        abort();
    // The extensions come from this file at signing; the request carries none.
    fprintf(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=%s\n", usage);
    fclose(ext);
    std::string ca_base = dir + "/" + ca;
    run("openssl x509 -req -sha256 -days 2 -in " + base + ".csr -CA " + ca_base + ".pem -CAkey " +
        ca_base + ".key -CAcreateserial -extfile " + base + ".ext -out " + base + ".crt");
    run("cat " + base + ".crt " + base + ".key > " + base + ".pem");
    return base + ".pem";
}

static std::string temp_dir(void)
{
    // An array, since mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/kivsoap-pki-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    return tmpl;
}

static TestPki *made;

static void remove_pki(void)
{
    if (made && !getenv("KIVSOAP_KEEP_PKI"))
        run("rm -rf " + made->dir);
}

const TestPki &test_pki(void)
{
    if (made)
        return *made;
    TestPki *p = new TestPki();
    p->dir = temp_dir();
    p->ca1 = make_ca(p->dir, "ca1");
    p->ca2 = make_ca(p->dir, "ca2");
    p->ca1_dir = p->dir + "/cadir";
    // Rehashing adds the hash-named links by which OpenSSL finds a CA in a directory.
    run("mkdir " + p->ca1_dir + " && cp " + p->ca1 + " " + p->ca1_dir + "/ && openssl rehash " +
        p->ca1_dir);
    p->gw_guid = "GW-TEST-GATEWAY";
    p->gw_server = make_leaf(p->dir, "ca1", "gw_server", "serverAuth", p->gw_guid);
    p->gw_client = make_leaf(p->dir, "ca1", "gw_client", "clientAuth", p->gw_guid);
    p->gw_client_other = make_leaf(p->dir, "ca1", "gw_client_other", "clientAuth", "GW-ANOTHER");
    p->client_no_uid = make_leaf(p->dir, "ca1", "client_no_uid", "clientAuth");
    p->cfg_server = make_leaf(p->dir, "ca1", "cfg_server", "serverAuth");
    p->cfg_client_subject = "/CN=127.0.0.1/O=Test configuration server";
    p->cfg_client =
        make_leaf(p->dir, "ca1", "cfg_client", "clientAuth", "", "Test configuration server");
    p->rogue_client = make_leaf(p->dir, "ca2", "rogue_client", "clientAuth");
    p->rogue_server = make_leaf(p->dir, "ca2", "rogue_server", "serverAuth");
    p->gw_server_enc = p->dir + "/gw_server_enc.pem";
    run("openssl pkey -aes256 -passout pass:" KEY_PASSWORD " -in " + p->dir +
        "/gw_server.key -out " + p->dir + "/gw_server_enc.key");
    run("cat " + p->dir + "/gw_server.crt " + p->dir + "/gw_server_enc.key > " + p->gw_server_enc);
    p->dh = p->dir + "/dh.pem";
    run("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + p->dh);
    // Set last, so a non-null made stands for a complete PKI. The first call must finish before
    // other threads make theirs.
    made = p;
    // Runs at a normal exit; abort() skips it and leaves the directory behind.
    atexit(remove_pki);
    return *made;
}
