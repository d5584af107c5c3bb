add_library(models_redis_otp ${PROJECT_SOURCE_DIR}/models/redis_otp.cpp)
target_link_libraries(models_redis_otp PUBLIC lib_json)
