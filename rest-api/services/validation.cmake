add_library(services_validation ${PROJECT_SOURCE_DIR}/rest-api/services/register_validation.cpp)
target_link_libraries(services_validation PUBLIC models_validation lib_process)
