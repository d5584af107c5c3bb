add_library(utils_metrics ${PROJECT_SOURCE_DIR}/utils/metrics.cpp)
target_link_libraries(utils_metrics PUBLIC lib_metrics)
