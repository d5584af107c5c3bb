add_executable(account-service ${PROJECT_SOURCE_DIR}/main.cpp)
target_link_libraries(account-service PRIVATE restapi_init restapi_management lib_dotenv models_validation
  utils_mongodb utils_redisdb utils_crypto utils_metrics lib_password)
