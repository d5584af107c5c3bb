add_library(services_register ${PROJECT_SOURCE_DIR}/rest-api/services/register.cpp)
target_link_libraries(services_register PUBLIC lib_password lib_crypto utils_crypto utils_mongodb
  utils_redisdb utils_restapi models_records models_redis_otp models_requests)

add_library(controler_auth ${PROJECT_SOURCE_DIR}/rest-api/controler/auth.cpp)
target_link_libraries(controler_auth PUBLIC services_register services_validation)

add_library(routes_auth ${PROJECT_SOURCE_DIR}/rest-api/routes/auth.cpp)
target_link_libraries(routes_auth PUBLIC controler_auth services_register utils_crypto lib_http)

add_library(restapi_init ${PROJECT_SOURCE_DIR}/rest-api/init-api.cpp)
target_link_libraries(restapi_init PUBLIC routes_auth lib_cors lib_http utils_crypto utils_redisdb)
