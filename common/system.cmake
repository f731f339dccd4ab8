# Service control, process lookup, connection sharing and address changes,
# over the service control manager, process, sharing and IP helper layers.
# The tests start the service control manager's test service.
list(APPEND KIV_COMMON_SOURCES
    service.cc
)
list(APPEND KIV_COMMON_LIBS kivscm kivproc kivsharing kiviphlp)

if(KIV_TESTS AND TARGET scm_test_service)
    list(APPEND KIV_COMMON_TESTS
        tests/service_test.cc
    )
    set_property(SOURCE tests/service_test.cc APPEND PROPERTY COMPILE_DEFINITIONS
        "KIV_TEST_SERVICE=\"$<TARGET_FILE:scm_test_service>\"")
    function(kiv_service_test_depends)
        if(TARGET common_tests)
            add_dependencies(common_tests scm_test_service)
        endif()
    endfunction()
    cmake_language(DEFER CALL kiv_service_test_depends)
endif()
