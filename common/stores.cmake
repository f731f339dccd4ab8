# Configuration stores and the log facility, over the registry store and the
# private-profile functions.
list(APPEND KIV_COMMON_SOURCES
    configdbs.cc
    logger.cc
    text.cc
)
list(APPEND KIV_COMMON_TESTS
    tests/configdbs_test.cc
    tests/logger_test.cc
    tests/text_test.cc
)
# (a store that is not the writer's own is written through kivscm's server)
list(APPEND KIV_COMMON_LIBS kivreg_store kivprofile kivscm)
