add_library(models_validation ${PROJECT_SOURCE_DIR}/models/password_validator.cpp
  ${PROJECT_SOURCE_DIR}/models/validator.cpp)
target_link_libraries(models_validation PUBLIC lib_validate lib_process PkgConfig::UTF8PROC)
