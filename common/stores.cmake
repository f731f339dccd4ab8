# configuration stores and the log facility: list(APPEND KIV_COMMON_SOURCES ...), KIV_COMMON_TESTS, KIV_COMMON_LIBS
