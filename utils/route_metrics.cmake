add_library(utils_route_metrics ${PROJECT_SOURCE_DIR}/utils/route_metrics.cpp)
target_link_libraries(utils_route_metrics PUBLIC utils_metrics lib_http)
