/*
 * host_config.h - the driver host's configuration: which interfaces it
 * binds, where their lower side lives, where it logs and serves, and the
 * registry values that describe the bound adapters to the driver.
 *
 * Everything comes from the command line (olvaned --help, and README.md
 * beside this file).  Names come from the operator and end up in interface
 * names and registry paths: each is checked before anything is written.
 */
#ifndef DRIVER_OLVANED_HOST_CONFIG_H
#define DRIVER_OLVANED_HOST_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

struct host_binding {
    std::string lower; /* the lower interface */
    std::string tap;   /* the TAP device offered to the IP stack */
    uint32_t ip = 0;   /* network order; 0: none configured */
    int prefix = 0;
    std::string guid;       /* {...} of the lower adapter */
    std::string upper;      /* {...} of its virtual adapter (UpperBindings) */
    std::string device;     /* \DEVICE\ + guid */
    std::string section;    /* the protocol's configuration key */
    std::string service;    /* its driver service and instance number, */
    unsigned instance = 0;  /* from the name and its place on the command line */
    std::string short_name; /* what the driver will call it: the two together */
};

struct host_config {
    bool foreground = false;
    bool help = false;
    std::string lower_netns; /* path, or "" for the host's namespace */
    std::string log_file;
    std::string control_path;
    std::string pid_file;
    std::string state_file; /* "": $OLVANE_STATE_FILE, else beside the control device */
    uint32_t debug_mask = 1;
    uint32_t nat_client_ports = 0; /* share of each translation pool; 0: the driver's */
    int receive_queues = 0;        /* of each interface; 0: as the CPUs allow */
    int workers = 0;               /* 0: as the queues and CPUs ask */
    std::vector<host_binding> bindings;
};

/* Parses the command line into *config; on an error writes a message into
 * error (of error_size bytes) and returns -1. */
int host_parse_args(int argc, char **argv, host_config *config, char *error, size_t error_size);
const char *host_usage();
/* Derives the names of each binding (guid, device, section, short name). */
void host_name_bindings(host_config *config);
/* Writes the registry values the driver reads at bind; -1 with a message
 * in error when the store refuses. */
int host_write_registry(const host_config &config, char *error, size_t error_size);
/* Removes the keys host_write_registry writes for each binding (they are
 * named by the binding alone), for bindings that did not bind. */
void host_remove_registry(const host_config &config);

#endif
