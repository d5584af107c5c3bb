add_executable(verification-issuer ${PROJECT_SOURCE_DIR}/tools/verification-issuer.cpp)
target_link_libraries(verification-issuer PRIVATE lib_crypto lib_dotenv lib_json lib_mongo
  lib_redis models_records OpenSSL::Crypto)
