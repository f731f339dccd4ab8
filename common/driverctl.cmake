# driver-control wrappers and small utilities: list(APPEND KIV_COMMON_SOURCES ...), KIV_COMMON_TESTS, KIV_COMMON_LIBS
