add_library(utils_redisdb ${PROJECT_SOURCE_DIR}/utils/redisdb.cpp)
target_link_libraries(utils_redisdb PUBLIC lib_redis lib_process)
