add_library(utils_crypto ${PROJECT_SOURCE_DIR}/utils/crypto.cpp)
target_link_libraries(utils_crypto PUBLIC lib_crypto utils_mongodb utils_restapi models_redis_otp
  models_requests)
