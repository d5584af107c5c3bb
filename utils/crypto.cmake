add_library(utils_crypto ${PROJECT_SOURCE_DIR}/utils/crypto.cpp)
