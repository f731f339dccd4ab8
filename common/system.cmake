# service control, process lookup, connection sharing, address changes: list(APPEND KIV_COMMON_SOURCES ...), KIV_COMMON_TESTS, KIV_COMMON_LIBS
