add_library(utils_mongodb ${PROJECT_SOURCE_DIR}/utils/mongodb.cpp)
target_link_libraries(utils_mongodb PUBLIC lib_mongo models_records lib_process lib_core)
