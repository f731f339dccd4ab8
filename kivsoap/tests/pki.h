/*
 * The tests' own PKI, made once per test process with the openssl command
 * in a temporary directory (removed at exit): two CAs, and RSA 2048 /
 * SHA-256 certificates for 127.0.0.1; the gateway's name its GUID in a UID
 * attribute, as a gateway's certificates do.  Key files hold the certificate
 * followed by its key, as the library's key files do.  KIVSOAP_KEEP_PKI set in
 * the environment keeps the directory for a look after the run.
 */
#ifndef KIVSOAP_TESTS_PKI_H
#define KIVSOAP_TESTS_PKI_H

#include <string>

struct TestPki {
    std::string dir;
    std::string ca1;                /* the CA that every party trusts */
    std::string ca1_dir;            /* the same CA as a hashed directory */
    std::string ca2;                /* a CA that no party trusts */
    std::string gw_server;          /* gateway's TLS servers (CA 1) */
    std::string gw_server_enc;      /* the same with its key under KEY_PASSWORD */
    std::string gw_client;          /* gateway's client side (CA 1) */
    std::string gw_guid;            /* the GUID that both gateway certificates name */
    std::string gw_client_other;    /* another gateway's client side (CA 1, GUID GW-ANOTHER) */
    std::string client_no_uid;      /* a client certificate of CA 1 that names no GUID */
    std::string cfg_server;         /* test configuration server / proxy (CA 1) */
    std::string cfg_client;         /* test configuration server's client side (CA 1) */
    std::string cfg_client_subject; /* its subject, in the one-line form */
    std::string rogue_client;       /* client certificate of CA 2 */
    std::string rogue_server;       /* server certificate of CA 2 */
    std::string dh;                 /* Diffie-Hellman parameters */
};

#define KEY_PASSWORD "kiv-test-pass"

/* The PKI, made at the first call; aborts the test process when openssl
 * fails. */
const TestPki &test_pki(void);

#endif
