add_library(utils_restapi ${PROJECT_SOURCE_DIR}/utils/restapiType.cpp)
target_link_libraries(utils_restapi PUBLIC lib_http lib_json lib_process)
