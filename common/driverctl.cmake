# Driver-control wrappers and small utilities, over the control-device
# client.  Their tests run against a real driver host process
# (olvane_ctlhost, built with the control device's tests).
list(APPEND KIV_COMMON_SOURCES
    driverctl.cc
)
list(APPEND KIV_COMMON_LIBS ctldev)

if(KIV_TESTS AND TARGET olvane_ctlhost)
    list(APPEND KIV_COMMON_TESTS
        tests/driverctl_test.cc
    )
    set_property(SOURCE tests/driverctl_test.cc APPEND PROPERTY COMPILE_DEFINITIONS
        "KIV_CTLHOST=\"$<TARGET_FILE:olvane_ctlhost>\"")
    # the test binary is made in common/CMakeLists.txt after this file is
    # read; the host must be built before it runs
    function(kiv_driverctl_test_depends)
        if(TARGET common_tests)
            add_dependencies(common_tests olvane_ctlhost)
        endif()
    endfunction()
    cmake_language(DEFER CALL kiv_driverctl_test_depends)
endif()
