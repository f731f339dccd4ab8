# The request callbacks against a real driver core: a driver host of their
# own (the driver core on a virtual clock, with frames through its filter),
# the registry store in a temporary root and the log facility.
if(NOT TARGET ovdrv_core OR NOT TARGET nd_mem)
    return()
endif()

add_executable(service_driver_host
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/driver_host.cc
    ${PROJECT_SOURCE_DIR}/driver/tests/frames.cc
)
target_link_libraries(service_driver_host PRIVATE ovdrv_core nd_mem ctldev kn_test_event_log
                      GTest::gtest)

add_executable(service_request_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/request_fixture.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/sessions_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/logreq_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/driverlink_test.cc
)
target_compile_definitions(service_request_tests PRIVATE
    "KIV_SVC_DRIVER_HOST=\"$<TARGET_FILE:service_driver_host>\"")
# every control code of the code under test passes a counting wrapper
target_link_options(service_request_tests PRIVATE "-Wl,--wrap=_Z11DriverIoctljPKvjPvPj")
target_link_libraries(service_request_tests PRIVATE kivsvc_requests kivreg_store kn_test_event_log
                      GTest::gtest_main)
add_dependencies(service_request_tests service_driver_host)
gtest_discover_tests(service_request_tests DISCOVERY_TIMEOUT 30)
