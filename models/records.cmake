add_library(models_records ${PROJECT_SOURCE_DIR}/models/records.cpp)
target_link_libraries(models_records PUBLIC lib_mongo lib_core)
