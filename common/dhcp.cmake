# DHCP server management: the DHCP server's configuration, the virtual
# gateways and routes of the internal networks, and the server process.
# Its tests run the real DHCP server and a DHCP client in network
# namespaces of their own, against a driver host whose interface entries
# carry addresses (dhcp_driver_host).
list(APPEND KIV_COMMON_SOURCES
    dhcpconf.cc
    dhcpnet.cc
    dhcpserver.cc
)
list(APPEND KIV_COMMON_LIBS ctldev kiviphlp kivproc)

if(KIV_TESTS)
    add_executable(dhcp_driver_host tests/dhcp_driver_host.cc)
    target_link_libraries(dhcp_driver_host PRIVATE ovdrv_core nd_mem ctldev kn_test_event_log)
    list(APPEND KIV_COMMON_TESTS
        tests/dhcpconf_test.cc
        tests/dhcpserver_test.cc
        tests/connshare_test.cc
    )
    set_property(SOURCE tests/dhcpconf_test.cc tests/dhcpserver_test.cc tests/connshare_test.cc
        APPEND PROPERTY
        COMPILE_DEFINITIONS
        "KIV_DHCP_DRIVER_HOST=\"$<TARGET_FILE:dhcp_driver_host>\"")
    function(kiv_dhcp_test_depends)
        if(TARGET common_tests)
            add_dependencies(common_tests dhcp_driver_host)
        endif()
    endfunction()
    cmake_language(DEFER CALL kiv_dhcp_test_depends)
endif()
