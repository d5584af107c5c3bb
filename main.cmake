add_executable(account-service ${PROJECT_SOURCE_DIR}/main.cpp)
target_link_libraries(account-service PRIVATE restapi_init lib_async lib_dotenv models_validation
  utils_mongodb utils_redisdb utils_crypto)
