add_library(models_requests ${PROJECT_SOURCE_DIR}/models/requests.cpp)
target_link_libraries(models_requests PUBLIC lib_json)
